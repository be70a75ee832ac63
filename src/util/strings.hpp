// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Removes leading and trailing Unicode white space (the White_Space property:
// ASCII blanks and controls \t-\r, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text. Ill-formed
// sequences are not white space and end the trim.
std::string_view TrimSpace(std::string_view s);

// ASCII-only case-insensitive comparison.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when key equals the ASCII name under simple case folding: ASCII
// letters in either case, and the two non-ASCII characters that fold to ASCII
// letters (U+212A KELVIN SIGN to k, U+017F LATIN SMALL LETTER LONG S to s).
bool EqualFoldName(std::string_view key, std::string_view name);

// 'A'-'Z' mapped to 'a'-'z'; every other byte unchanged.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string ToLowerASCII(std::string_view s);

// Text safe inside HTML elements and quoted attributes: & < > " ' escaped.
std::string EscapeHTML(std::string_view s);

}  // namespace util
