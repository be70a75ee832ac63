// Hexadecimal and base64 encodings of byte strings (bytes are held in std::string).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case; nullopt on odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view hex);
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// Every %XX escape decoded once; nullopt when a '%' does not start one.
std::optional<std::string> PercentDecode(std::string_view s);

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view bytes);
// URL-safe alphabet without padding (RFC 4648 section 5, "raw").
std::string Base64URLEncode(std::string_view bytes);

// Strict decoders: nullopt on any character outside the alphabet, bad padding,
// or non-zero trailing bits.
std::optional<std::string> Base64Decode(std::string_view text);     // padded, standard
std::optional<std::string> Base64URLDecode(std::string_view text);  // unpadded, URL-safe
// Tolerant form: URL-safe or standard alphabet, padding optional.
std::optional<std::string> Base64AnyDecode(std::string_view text);

}  // namespace util
