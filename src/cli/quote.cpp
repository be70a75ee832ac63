/*
 * Turns a byte string into a quoted text that fits on one line, one code point at a time. Bytes
 * that are not valid UTF-8 stay visible as hexadecimal escapes.
 */
#include "cli/quote.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "util/utf8.hpp"

namespace cli {

namespace {

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  constexpr auto kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kGraphic) != 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = util::NextRune(s, pos);
    // The length tells a bad byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // printed as it is. A lone 0xff becomes \xff.
    if (c == util::kReplacementChar && pos - start == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (IsPrint(c)) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    switch (c) {
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace cli
