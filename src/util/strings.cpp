/*
 * Trims, compares, lower-cases and HTML-escapes text without using the locale. TrimSpace decodes
 * UTF-8 to recognise wide blanks; the other functions work on bytes and change or replace only
 * ASCII characters, so multi-byte text passes through them intact.
 */
#include "util/strings.hpp"

#include "util/utf8.hpp"

namespace util {
namespace {

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  char32_t c = 0;
  while (!s.empty()) {
    const std::size_t n = DecodeUTF8(s, 0, &c);
    // On a zero length c was not set by this call, so n has to be tested first.
    if (n == 0 || !IsSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last code point starts at the last byte that is not a continuation
    // byte, at most three bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t n = DecodeUTF8(s, start, &c);
    // The decoded sequence must end exactly at the end of the text. For a space followed by a
    // stray 0x80, the walk lands on the space, which decodes to one byte of two, so nothing is
    // trimmed.
    if (start + n != s.size() || !IsSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool EqualFoldName(std::string_view key, std::string_view name) {
  // i moves through key on its own because a folded character takes two or three bytes for one
  // letter of name: the Kelvin sign followed by "ey" is five bytes and still equals "key".
  std::size_t i = 0;
  for (char c : name) {
    if (i >= key.size()) return false;
    const char want = LowerASCII(c);
    if (want == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (LowerASCII(key[i]) == want) {
      ++i;
    } else {
      return false;
    }
  }
  // Bytes left over in key mean that name is only a prefix of it.
  return i == key.size();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace util
