/*
 * Decodes, checks, repairs and encodes UTF-8. DecodeUTF8 alone decides what is well-formed;
 * NextRune, IsValidUTF8 and SanitizeUTF8 advance by the length it returns. On a zero length
 * IsValidUTF8 gives up, while the other two substitute U+FFFD and step one byte. AppendUTF8 is the
 * reverse direction and leaves the validity of the code point to its caller.
 */
#include "util/utf8.hpp"

namespace util {

std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  // Sequence length and the smallest code point it may encode (anything
  // below is an overlong form).
  std::size_t n = 0;
  char32_t v = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so neither
  // is accepted as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, v = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, v = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, v = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (b(k) & 0x3F);
  }
  // The lead byte alone does not exclude these: E0 80 80 is overlong, F4 90 80 80 is 0x110000 and
  // ED A0 80 is the surrogate D800.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

char32_t NextRune(std::string_view s, std::size_t& pos) {
  char32_t c = 0;
  const std::size_t n = DecodeUTF8(s, pos, &c);
  if (n == 0) {
    ++pos;
    return kReplacementChar;
  }
  pos += n;
  return c;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For U+00E9 the top bits are 3 and the low six 0x29, giving C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  char32_t c = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeUTF8(s, i, &c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) {
      AppendUTF8(out, kReplacementChar);
      // Only one byte is skipped, so a cut-off E2 82 becomes two replacement characters: the 82
      // left behind starts no sequence either.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace util
