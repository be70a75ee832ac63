/*
 * Validates the relying-party settings by taking the RP ID apart as if it were a URL and naming
 * the first component that a bare host must not have. ValidateConfig adds the fixed error prefix
 * to that reason and then requires at least one origin.
 */
#include "authn/config.hpp"

#include <arpa/inet.h>

#include <string>

namespace authn {
namespace {

bool IsIPAddress(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of a leading "scheme:" that really is a scheme. "host:8080" is a host
// with a port, not a scheme "host", so a colon followed by digits alone (up to
// the end or a path, query or fragment) is not taken as one.
std::size_t SchemeLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSchemeChar(s[i], i == 0)) ++i;
  if (i == 0 || i >= s.size() || s[i] != ':') return 0;
  std::string_view rest = s.substr(i + 1);
  if (rest.starts_with("//")) return i + 1;
  std::size_t end = rest.find_first_of("/?#");
  std::string_view port = rest.substr(0, end);
  bool digits = true;
  // An empty port counts as digits, so "host:" gives 0, as does "host:8080/x"; "mailto:x" gives 7.
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  return digits ? 0 : i + 1;
}

}  // namespace

std::string_view DomainStringProblem(std::string_view rp_id) {
  // IP addresses must be let through first, because the colons of "::1" would fail the port check
  // below.
  if (IsIPAddress(rp_id)) return {};
  std::string_view s = rp_id;
  if (SchemeLength(s) > 0) return "the scheme component must be empty";
  if (s.starts_with("//")) s.remove_prefix(2);
  std::string_view authority = s.substr(0, s.find_first_of("/?#"));
  std::string_view rest = s.substr(authority.size());
  std::string_view host = authority.substr(
      authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  // The order of these checks picks the reason: "example.com:443/x" is reported for its port, not
  // its path.
  if (host.find(':') != std::string_view::npos) return "the port component must be empty";
  if (rest.starts_with('/')) return "the path component must be empty";
  if (rest.starts_with('?')) return "the query component must be empty";
  if (rest.starts_with('#')) return "the fragment component must be empty";
  if (host.find('.') == std::string_view::npos && host != "localhost") {
    return "the domain component must actually be a domain";
  }
  return {};
}

util::Result<void> ValidateConfig(const Config& cfg) {
  constexpr std::string_view kPrefix = "error occurred validating the configuration: ";
  // An empty RP ID skips the domain check, which would refuse it for having no dot.
  if (!cfg.rp_id.empty()) {
    if (std::string_view why = DomainStringProblem(cfg.rp_id); !why.empty()) {
      return util::Fail(std::string(kPrefix) +
                        "field 'RPID' is not a valid domain string: " + std::string(why));
    }
  }
  if (cfg.rp_origins.empty()) {
    return util::Fail(std::string(kPrefix) +
                      "must provide at least one value to the 'RPOrigins' field");
  }
  return {};
}

}  // namespace authn
