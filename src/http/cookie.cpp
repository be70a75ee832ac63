/*
 * Finds one cookie by walking the Cookie headers piece by piece and returns a copy of the first
 * value that passes the checks. A piece that fails is skipped and the search goes on, so a
 * malformed cookie does not hide a later good one of the same name.
 */
#include "http/cookie.hpp"

namespace http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Blanks and commas pass here, though a cookie name may not hold them.
bool IsCookieValueChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::optional<std::string> ReadCookie(const Request& req, std::string_view name) {
  for (const auto& [key, header] : req.headers) {
    if (!EqualFold(key, "Cookie")) continue;
    std::string_view line = TrimASCIISpace(header);
    while (!line.empty()) {
      std::string_view part;
      if (auto semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        part = line;
        line = {};
      }
      part = TrimASCIISpace(part);
      if (part.empty()) continue;
      std::string_view piece_name = part;
      std::string_view value;
      // Only the first '=' separates, so "k=a=b" has the value "a=b". A piece without '=' keeps an
      // empty value, which is valid and is returned as "".
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        piece_name = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      piece_name = TrimASCIISpace(piece_name);
      if (!IsToken(piece_name) || piece_name != name) continue;
      // The size test stops a lone quote from counting as both ends. Quotes go before the byte
      // check, which would refuse them.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char c : value) valid = valid && IsCookieValueChar(c);
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace http
