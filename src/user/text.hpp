// Code-point level text helpers behind the e-mail and username rules. Text is
// UTF-8 in std::string; each byte that does not begin a valid UTF-8 sequence
// reads as U+FFFD on its own, so malformed input is handled, never rejected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace user {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the code point at s[pos] and advances pos past it (one byte for an
// invalid sequence, which reads as U+FFFD). pos must be < s.size().
char32_t DecodeRune(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t c);

// Removes leading and trailing code points with the Unicode White_Space property.
std::string_view TrimSpace(std::string_view s);

// Maps every code point to its simple lower-case form (one code point to one).
std::string ToLower(std::string_view s);

}  // namespace user
