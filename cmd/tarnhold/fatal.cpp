/*
 * Formats the single line written when the program stops on an error, quoting the error text where
 * it would otherwise be ambiguous. A first scan decides whether quotes are needed, and a second
 * one escapes code point by code point. Line breaks in the error are escaped, so the result stays
 * on one line.
 */
#include "fatal.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace tarnhold {
namespace {

// A blank counts as printable here; NeedsQuoting tests for it separately.
bool Printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

// A backslash alone does not call for quotes, so C:\x is written unchanged; once quoted for
// another reason, it is doubled.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = util::DecodeUTF8(s, i, &cp);
    // Length 0 marks a byte that does not decode. Returning here also matters because i would not
    // advance.
    if (len == 0) return true;
    if (cp == ' ' || cp == '=' || cp == '"' || !Printable(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string FatalValue(std::string_view s) {
  if (!NeedsQuoting(s)) return std::string(s);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = util::DecodeUTF8(s, i, &cp);
    if (len == 0) {
      // Escapes just this one byte and tries again at the next, so a stray FF becomes \xff and the
      // text after it survives.
      out += fmt::format("\\x{:02x}", std::uint8_t(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", std::uint32_t(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", std::uint32_t(cp));
        } else {
          out += fmt::format("\\U{:08x}", std::uint32_t(cp));
        }
    }
    i += len;
  }
  return out + "\"";
}

std::string FatalLine(std::string_view error_text) {
  return util::FormatLogPrefix(util::Clock::now()) +
         " ERROR fatal error=" + FatalValue(error_text) + "\n";
}

}  // namespace tarnhold
