#include "fatal.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "util/timefmt.hpp"

namespace tarnhold {
namespace {

// Decodes one UTF-8 sequence at s[i]; length 0 when invalid.
std::uint32_t Decode(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = [&](std::size_t k) { return std::uint8_t(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  std::uint8_t c = b(i);
  *len = 0;
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *len = 2;
    return (std::uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    std::uint32_t cp =
        (std::uint32_t(c & 0x0F) << 12) | (std::uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) return 0;
    *len = 3;
    return cp;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    std::uint32_t cp = (std::uint32_t(c & 0x07) << 18) | (std::uint32_t(b(i + 1) & 0x3F) << 12) |
                       (std::uint32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    *len = 4;
    return cp;
  }
  return 0;
}

bool Printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    std::uint32_t cp = Decode(s, i, &len);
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
    std::size_t len;
    std::uint32_t cp = Decode(s, i, &len);
    if (len == 0) {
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
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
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
