// RFC 4648 base32 with the standard upper-case alphabet (A-Z, 2-7), the form in
// which TOTP secrets are shown to people and kept in the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace totp {

// Encodes without "=" padding: 20 bytes give exactly 32 characters.
std::string Base32Encode(std::string_view bytes);

// Decodes padded text: the length must be a multiple of 8, only the last
// group may carry "=" and then 2, 4, 5 or 7 characters of data before it.
// Unused trailing bits are ignored. nullopt on anything else.
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace totp
