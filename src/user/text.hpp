// Case mapping behind the e-mail and username rules. Text is UTF-8 in
// std::string; each byte that does not begin a valid UTF-8 sequence reads as
// U+FFFD on its own, so malformed input is handled, never rejected.
#pragma once

#include <string>
#include <string_view>

namespace user {

// Maps every code point to its simple lower-case form (one code point to one).
std::string ToLower(std::string_view s);

}  // namespace user
