#include "config/config.hpp"

#include <charconv>
#include <cstdlib>

#include "util/netaddr.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace config {

std::string getenv(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

std::int64_t getenvInt(const char* name, std::int64_t def) {
  std::string v = getenv(name, "");
  if (v.empty()) return def;
  std::string_view s = v;
  // from_chars takes a leading '-' but not '+'.
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return def;
  }
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return def;
  return out;
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view item = util::TrimSpace(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// One host-name label: letters, digits and inner hyphens, 1 to 63 of them.
bool isLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// https://host[:port] with nothing after it.
bool isHTTPSOrigin(std::string_view o) {
  constexpr std::string_view kScheme = "https://";
  if (!o.starts_with(kScheme)) return false;
  std::string_view authority = o.substr(kScheme.size());
  return !authority.empty() && authority.find_first_of("/?#@\\") == std::string_view::npos;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" (IPv6 hosts in brackets); false when it is not that shape.
bool SplitHostPort(std::string_view addr, HostPort& out) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535)
    return false;
  out.host.assign(host);
  out.port = std::to_string(n);
  return true;
}

bool IsWildcard(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

}  // namespace

std::string checkCookieDomain(std::string_view domain, std::string_view rp_id) {
  std::size_t labels = 0;
  bool all_digits_last = true;
  for (std::string_view rest = domain;;) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!isLabel(label)) return "TARNHOLD_COOKIE_DOMAIN must be a lower-case domain name";
    ++labels;
    all_digits_last = label.find_first_not_of("0123456789") == std::string_view::npos;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A single label (a top-level domain, "localhost") or an IPv4 address can
  // not share a cookie between sites.
  if (labels < 2 || all_digits_last) return "TARNHOLD_COOKIE_DOMAIN must be a registrable domain";
  if (rp_id != domain && !(rp_id.size() > domain.size() && rp_id.ends_with(domain) &&
                           rp_id[rp_id.size() - domain.size() - 1] == '.'))
    return "TARNHOLD_COOKIE_DOMAIN must be TARNHOLD_WEBAUTHN_RP_ID or a parent domain of it";
  return "";
}

std::string MetricsAddrProblem(std::string_view metrics, std::string_view http) {
  HostPort m, h;
  if (!SplitHostPort(metrics, m) || m.port == "0") return "TARNHOLD_METRICS_ADDR must be host:port";
  // The metrics listener must never be reachable as the public one: the same
  // port on the same or an overlapping host is refused.
  if (SplitHostPort(http, h) && m.port == h.port &&
      (m.host == h.host || IsWildcard(m.host) || IsWildcard(h.host))) {
    return "TARNHOLD_METRICS_ADDR must differ from TARNHOLD_HTTP_ADDR";
  }
  return {};
}

Config Read(std::vector<std::string>& problems) {
  Config c;
  c.HTTPAddr = getenv("TARNHOLD_HTTP_ADDR", ":8080");
  c.PostgresDSN = getenv("TARNHOLD_POSTGRES_DSN", "");
  c.RedisAddr = getenv("TARNHOLD_REDIS_ADDR", "127.0.0.1:6379");
  c.RedisPassword = getenv("TARNHOLD_REDIS_PASSWORD", "");
  c.SessionHMACKey = getenv("TARNHOLD_SESSION_HMAC_KEY", "");
  c.Env = getenv("TARNHOLD_ENV", "dev");
  c.SessionTTL = kSessionTTL;
  c.WebAuthnRPID = getenv("TARNHOLD_WEBAUTHN_RP_ID", "localhost");
  c.WebAuthnRPDisplayName = getenv("TARNHOLD_WEBAUTHN_RP_DISPLAY_NAME", "Vantrel Auth");
  c.WebAuthnRPOrigins = splitCSV(getenv("TARNHOLD_WEBAUTHN_RP_ORIGINS", "http://localhost:8080"));
  c.AllowedOrigins = splitCSV(getenv("TARNHOLD_ALLOWED_ORIGINS", ""));
  c.RateLimit.RegisterBeginPerHour = getenvInt("TARNHOLD_RATELIMIT_REGISTER_BEGIN", 5);
  c.RateLimit.LoginBeginPerHour = getenvInt("TARNHOLD_RATELIMIT_LOGIN_BEGIN", 30);
  c.RateLimit.LoginFinishPerHour = getenvInt("TARNHOLD_RATELIMIT_LOGIN_FINISH", 6);
  c.RateLimit.CodeFailuresPerHour = getenvInt("TARNHOLD_RATELIMIT_CODE_FAILURES", 10);
  c.MinCredentialsForActive = getenvInt("TARNHOLD_MIN_CREDENTIALS", 1);
  c.TrustedProxies = splitCSV(getenv("TARNHOLD_TRUSTED_PROXIES", "127.0.0.0/8,::1/128"));
  c.ReturnOrigins = splitCSV(getenv("TARNHOLD_RETURN_ORIGINS", ""));
  c.CookieDomain = getenv("TARNHOLD_COOKIE_DOMAIN", "");
  c.LogLevel = getenv("TARNHOLD_LOG_LEVEL", "");
  c.MetricsAddr = getenv("TARNHOLD_METRICS_ADDR", "");

  if (c.PostgresDSN.empty()) problems.emplace_back("TARNHOLD_POSTGRES_DSN is required");
  if (c.RedisPassword.empty()) problems.emplace_back("TARNHOLD_REDIS_PASSWORD is required");
  if (c.SessionHMACKey.size() < 32)
    problems.emplace_back("TARNHOLD_SESSION_HMAC_KEY must be at least 32 bytes");
  if (c.WebAuthnRPOrigins.empty())
    problems.emplace_back("TARNHOLD_WEBAUTHN_RP_ORIGINS is required");
  if (c.AllowedOrigins.empty()) problems.emplace_back("TARNHOLD_ALLOWED_ORIGINS is required");
  if (auto ranges = util::AddrRanges::Parse(c.TrustedProxies); !ranges)
    problems.push_back("TARNHOLD_TRUSTED_PROXIES: " + ranges.error().text());
  if (c.Env != "dev" && c.Env != "prod")
    problems.emplace_back("TARNHOLD_ENV must be \"dev\" or \"prod\"");
  if (std::string w = getenv("TARNHOLD_REAUTH_WINDOW", ""); !w.empty()) {
    auto d = util::ParseDuration(w);
    if (!d || d->count() <= 0) {
      problems.emplace_back("TARNHOLD_REAUTH_WINDOW must be a positive duration such as 10m");
    } else {
      c.ReauthWindow = std::chrono::ceil<std::chrono::seconds>(*d);
    }
  }
  for (const auto& o : c.ReturnOrigins) {
    if (!isHTTPSOrigin(o)) {
      problems.emplace_back("TARNHOLD_RETURN_ORIGINS entries must be https://host[:port]");
      break;
    }
  }
  if (!c.CookieDomain.empty()) {
    if (auto p = checkCookieDomain(c.CookieDomain, c.WebAuthnRPID); !p.empty())
      problems.push_back(std::move(p));
  }
  // The development route signs anyone in without a credential: never let it
  // face a network.
  if (c.IsDev() && !util::IsLoopbackHost(util::HostOf(c.HTTPAddr)))
    problems.emplace_back(
        "TARNHOLD_ENV is dev but TARNHOLD_HTTP_ADDR is not a loopback address; set "
        "TARNHOLD_ENV=prod");
  if (!c.LogLevel.empty() && c.LogLevel != "debug" && c.LogLevel != "info" &&
      c.LogLevel != "warn" && c.LogLevel != "error") {
    problems.emplace_back("TARNHOLD_LOG_LEVEL must be \"debug\", \"info\", \"warn\" or \"error\"");
  }
  if (!c.MetricsAddr.empty()) {
    if (auto why = MetricsAddrProblem(c.MetricsAddr, c.HTTPAddr); !why.empty())
      problems.push_back(std::move(why));
  }
  return c;
}

util::Result<Config> Load() {
  std::vector<std::string> problems;
  Config c = Read(problems);

  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) {
      if (!text.empty()) text += "; ";
      text += p;
    }
    return util::Fail(std::move(text));
  }
  return c;
}

}  // namespace config
