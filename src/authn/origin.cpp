#include "authn/origin.hpp"

#include <optional>

#include "util/strings.hpp"

namespace authn {
namespace {

bool HasWebScheme(std::string_view s) {
  return (s.size() >= 7 && util::EqualFoldASCII(s.substr(0, 7), "http://")) ||
         (s.size() >= 8 && util::EqualFoldASCII(s.substr(0, 8), "https://"));
}

// "scheme://host[:port]" in lower case with a default port dropped; nullopt
// when the authority is not a host with an optional decimal port.
std::optional<std::string> Canonical(std::string_view origin) {
  std::size_t colon = origin.find(':');
  std::string scheme = util::ToLowerASCII(origin.substr(0, colon));
  std::string_view rest = origin.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  std::size_t port_colon = std::string_view::npos;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_colon = close + 1;
    }
  } else {
    port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) host = authority.substr(0, port_colon);
  }
  if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string out = scheme + "://" + util::ToLowerASCII(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

}  // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  if (!HasWebScheme(origin)) {
    for (const std::string& a : allowed) {
      if (a == origin) return true;
    }
    return false;
  }
  // A browser's origin is scheme, host and port alone: text that carries
  // user-info, a path, a query or a fragment is not an origin.
  std::string_view authority = origin.substr(origin.find("://") + 3);
  if (authority.find_first_of("@/?#") != std::string_view::npos) return false;
  std::optional<std::string> want = Canonical(origin);
  if (!want) return false;
  for (const std::string& a : allowed) {
    if (!HasWebScheme(a)) continue;
    if (std::optional<std::string> have = Canonical(a); have && *have == *want) return true;
  }
  return false;
}

}  // namespace authn
