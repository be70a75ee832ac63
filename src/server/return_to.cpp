#include "server/return_to.hpp"

#include <algorithm>

#include "util/encoding.hpp"

namespace server {
namespace {

// Longer targets are refused rather than carried through cookies and logs.
constexpr std::size_t kMaxReturnTo = 2048;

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
  auto decoded = util::PercentDecode(raw);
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
