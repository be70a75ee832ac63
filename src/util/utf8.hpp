// UTF-8 decoding and encoding. Well-formed means the Unicode definition:
// overlong forms, surrogates and values above U+10FFFF are ill-formed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Length of the well-formed sequence that starts at s[i] (i < s.size()),
// storing its code point in *cp; 0 when none starts there.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t* cp);

// The code point at s[pos] (pos < s.size()), advancing pos past it; a byte
// that starts no well-formed sequence reads as U+FFFD and is passed alone.
char32_t NextRune(std::string_view s, std::size_t& pos);

// Appends the encoding of a code point (at most U+10FFFF, no surrogate).
void AppendUTF8(std::string& out, char32_t c);

bool IsValidUTF8(std::string_view s);

// s with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

}  // namespace util
