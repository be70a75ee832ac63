/*
 * Lower-cases UTF-8 text by decoding, mapping and re-encoding one code point at a time; NextRune
 * itself moves the position forward.
 */
#include "user/text.hpp"

#include <unicode/uchar.h>

#include "util/utf8.hpp"

namespace user {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = util::NextRune(s, pos);
    util::AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

}  // namespace user
