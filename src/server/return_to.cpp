#include "server/return_to.hpp"

#include <algorithm>

namespace server {
namespace {

// Longer targets are refused rather than carried through cookies and logs.
constexpr std::size_t kMaxReturnTo = 2048;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every %XX decoded once, or nullopt when a '%' does not start
// a valid escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> AcceptReturnTo(std::string_view raw,
                                          const std::vector<std::string>& origins) {
  if (raw.empty() || raw.size() > kMaxReturnTo) return std::nullopt;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e || c == '\\') return std::nullopt;
  }
  // Browsers and upstream servers may decode escapes; what they would see
  // must be as harmless as the raw text.
  auto decoded = PercentDecode(raw);
  if (!decoded) return std::nullopt;
  for (char c : *decoded) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\\') return std::nullopt;
  }
  if (raw.front() == '/') {
    if (decoded->starts_with("//")) return std::nullopt;
    return std::string(raw);
  }
  constexpr std::string_view kScheme = "https://";
  if (!raw.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = raw.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string origin = std::string(kScheme) + std::string(authority);
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) return std::nullopt;
  return std::string(raw);
}

}  // namespace server
