/*
 * Builds the gateway's settings from environment variables and collects what is wrong with them.
 * Load calls Read, which fills a Config and appends one text per problem instead of stopping at
 * the first, so an operator sees them together; Load then returns either the Config or the joined
 * texts. The helpers turn text into numbers, durations, lists and addresses. Checks that compare
 * two settings run after both have been read.
 */
#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "util/netaddr.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace config {

std::string_view EnvironmentName(Environment e) { return e == Environment::kProd ? "prod" : "dev"; }

// An empty variable counts as unset, so "NAME=" in an environment file selects the default.
std::string EnvOr(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

// Text that is not a whole number, or does not fit 64 bits, gives def without a report. Range
// checks are left to the caller.
std::int64_t EnvInt(const char* name, std::int64_t def) {
  std::string v = EnvOr(name, "");
  if (v.empty()) return def;
  std::string_view s = v;
  // from_chars takes a leading '-' but not '+'.
  if (s[0] == '+') {
    s.remove_prefix(1);
    // One sign only: "+5" reads as 5, but without this check "+-5" would read as -5.
    if (s.empty() || s[0] == '-' || s[0] == '+') return def;
  }
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Parsing must reach the end of the text, so "12x" gives def and not 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return def;
  return out;
}

// Items are trimmed and empty ones dropped: " a, ,b," gives "a" and "b", and an empty text gives
// an empty list.
std::vector<std::string> SplitCSV(std::string_view s) {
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

// A positive duration ("5s", "750ms", "1m30s"), or def when unset; nullopt
// when set but not a positive duration.
std::optional<std::chrono::milliseconds> EnvDuration(const char* name,
                                                     std::chrono::milliseconds def) {
  std::string v = EnvOr(name, "");
  if (v.empty()) return def;
  auto d = util::ParseDuration(v);
  if (!d || *d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // The cast drops fractions of a millisecond, so "500us" would become 0; the lower bound turns it
  // into 1 ms and keeps a positive setting positive.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*d),
                  std::chrono::milliseconds(1));
}

// One host-name label: letters, digits and inner hyphens, 1 to 63 of them.
bool IsLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    // Capital letters fail too; the callers' message asks for lower case.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// https://host[:port] with nothing after it.
bool IsHTTPSOrigin(std::string_view o) {
  constexpr std::string_view kScheme = "https://";
  if (!o.starts_with(kScheme)) return false;
  std::string_view authority = o.substr(kScheme.size());
  return !authority.empty() && authority.find_first_of("/?#@\\") == std::string_view::npos;
}

// A listening address in comparable form: the host without brackets, the port without leading
// zeros.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" (IPv6 hosts in brackets); false when it is not that shape.
bool SplitHostPort(std::string_view addr, HostPort& out) {
  // Searched from the right, because an IPv6 host has colons of its own: "[::1]:9090" splits into
  // "[::1]" and "9090".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    // Without its brackets "[::]" becomes "::", the form IsWildcard knows.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // A bare "::1" is refused, since its last group could not be told from a port.
    return false;
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535)
    return false;
  out.host.assign(host);
  // Written back from the number, so "08080" and "8080" compare equal as ports.
  out.port = std::to_string(n);
  return true;
}

bool IsWildcard(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

// A duration as ParseDuration reads it, or a whole number of days ("14d").
std::optional<std::chrono::nanoseconds> ParseLifetime(std::string_view s) {
  // "14d" gives 336 hours. A lone "d" has no number and is left to ParseDuration.
  if (s.size() > 1 && s.back() == 'd') {
    std::int64_t days = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size() - 1, days);
    // The cap matters for the nanosecond result: 36500 days are about 3.15e18 ns, and 64 bits hold
    // about 9.22e18.
    if (ec != std::errc() || end != s.data() + s.size() - 1 || days <= 0 || days > 36500)
      return std::nullopt;
    return std::chrono::hours(24 * days);
  }
  return util::ParseDuration(s);
}

}  // namespace

// Returns the problem as text, or an empty string when the domain can be used. It walks the labels
// from left to right and then compares the whole with the RP ID.
std::string CheckCookieDomain(std::string_view domain, std::string_view rp_id) {
  std::size_t labels = 0;
  bool all_digits_last = true;
  for (std::string_view rest = domain;;) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!IsLabel(label)) return "TARNHOLD_COOKIE_DOMAIN must be a lower-case domain name";
    ++labels;
    all_digits_last = label.find_first_not_of("0123456789") == std::string_view::npos;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A single label (a top-level domain, "localhost") or an IPv4 address can
  // not share a cookie between sites.
  if (labels < 2 || all_digits_last) return "TARNHOLD_COOKIE_DOMAIN must be a registrable domain";
  // The character before the suffix must be a dot. For the domain "example.com",
  // "login.example.com" has one at index 5 and passes; "badexample.com" has "d" at index 2 and
  // fails.
  if (rp_id != domain && !(rp_id.size() > domain.size() && rp_id.ends_with(domain) &&
                           rp_id[rp_id.size() - domain.size() - 1] == '.'))
    return "TARNHOLD_COOKIE_DOMAIN must be TARNHOLD_WEBAUTHN_RP_ID or a parent domain of it";
  return "";
}

std::string MetricsAddrProblem(std::string_view metrics, std::string_view http) {
  HostPort m, h;
  if (!SplitHostPort(metrics, m) || m.port == "0")
    return "TARNHOLD_METRICS_ADDR must be host:port with a port from 1 to 65535";
  // The metrics listener must never be reachable as the public one: the same
  // port on the same or an overlapping host is refused.
  if (SplitHostPort(http, h) && m.port == h.port &&
      (m.host == h.host || IsWildcard(m.host) || IsWildcard(h.host))) {
    return "TARNHOLD_METRICS_ADDR must differ from TARNHOLD_HTTP_ADDR";
  }
  return {};
}

// The Config comes back even when problems were found, and is then only partly meaningful; a
// caller must look at problems before using it.
Config Read(std::vector<std::string>& problems) {
  Config c;
  c.http_addr = EnvOr("TARNHOLD_HTTP_ADDR", ":8080");
  c.postgres_dsn = EnvOr("TARNHOLD_POSTGRES_DSN", "");
  c.redis_addr = EnvOr("TARNHOLD_REDIS_ADDR", "127.0.0.1:6379");
  c.redis_password = EnvOr("TARNHOLD_REDIS_PASSWORD", "");
  c.session_hmac_key = EnvOr("TARNHOLD_SESSION_HMAC_KEY", "");
  const std::string env = EnvOr("TARNHOLD_ENV", "dev");
  c.session_ttl = kSessionTTL;
  c.webauthn_rp_id = EnvOr("TARNHOLD_WEBAUTHN_RP_ID", "localhost");
  // Unset: the site's name, so that a renamed site is named so in passkey dialogs.
  c.webauthn_rp_display_name = EnvOr("TARNHOLD_WEBAUTHN_RP_DISPLAY_NAME", "");
  c.webauthn_rp_origins = SplitCSV(EnvOr("TARNHOLD_WEBAUTHN_RP_ORIGINS", "http://localhost:8080"));
  c.allowed_origins = SplitCSV(EnvOr("TARNHOLD_ALLOWED_ORIGINS", ""));
  c.rate_limit.register_begin_per_hour = EnvInt("TARNHOLD_RATELIMIT_REGISTER_BEGIN", 5);
  c.rate_limit.login_begin_per_hour = EnvInt("TARNHOLD_RATELIMIT_LOGIN_BEGIN", 30);
  c.rate_limit.login_finish_per_hour = EnvInt("TARNHOLD_RATELIMIT_LOGIN_FINISH", 6);
  c.rate_limit.code_failures_per_hour = EnvInt("TARNHOLD_RATELIMIT_CODE_FAILURES", 10);
  c.min_credentials_for_active = EnvInt("TARNHOLD_MIN_CREDENTIALS", 1);
  c.http_max_conns = EnvInt("TARNHOLD_HTTP_MAX_CONNS", 10000);
  c.http_max_conns_per_ip = EnvInt("TARNHOLD_HTTP_MAX_CONNS_PER_IP", 0);
  c.trusted_proxies = SplitCSV(EnvOr("TARNHOLD_TRUSTED_PROXIES", "127.0.0.0/8,::1/128"));
  c.return_origins = SplitCSV(EnvOr("TARNHOLD_RETURN_ORIGINS", ""));
  c.cookie_domain = EnvOr("TARNHOLD_COOKIE_DOMAIN", "");
  c.log_level = EnvOr("TARNHOLD_LOG_LEVEL", "");
  c.metrics_addr = EnvOr("TARNHOLD_METRICS_ADDR", "");
  c.site_name = EnvOr("TARNHOLD_SITE_NAME", kSiteName);
  // Has to follow the reading of site_name, which is the fallback.
  if (c.webauthn_rp_display_name.empty()) c.webauthn_rp_display_name = c.site_name;
  c.webauthn_resident_key = EnvOr("TARNHOLD_WEBAUTHN_RESIDENT_KEY", "discouraged");

  if (c.postgres_dsn.empty()) problems.emplace_back("TARNHOLD_POSTGRES_DSN is required");
  if (c.redis_password.empty()) problems.emplace_back("TARNHOLD_REDIS_PASSWORD is required");
  // Counts the bytes of the text as given; nothing is decoded first.
  if (c.session_hmac_key.size() < 32)
    problems.emplace_back("TARNHOLD_SESSION_HMAC_KEY must be at least 32 bytes");
  if (c.webauthn_rp_origins.empty())
    problems.emplace_back("TARNHOLD_WEBAUTHN_RP_ORIGINS is required");
  if (c.allowed_origins.empty()) problems.emplace_back("TARNHOLD_ALLOWED_ORIGINS is required");
  if (auto ranges = util::AddrRanges::Parse(c.trusted_proxies); !ranges)
    problems.push_back("TARNHOLD_TRUSTED_PROXIES: " + ranges.error().text());
  if (env == "dev" || env == "prod") {
    // With any other value c.env keeps the default from its declaration, and the problem added
    // below makes Load fail.
    c.env = env == "prod" ? Environment::kProd : Environment::kDev;
  } else {
    problems.emplace_back("TARNHOLD_ENV must be \"dev\" or \"prod\"");
  }
  // When unset, the window keeps the default from Config's declaration.
  if (std::string w = EnvOr("TARNHOLD_REAUTH_WINDOW", ""); !w.empty()) {
    auto d = util::ParseDuration(w);
    if (!d || d->count() <= 0) {
      problems.emplace_back("TARNHOLD_REAUTH_WINDOW must be a positive duration such as 10m");
    } else {
      // Rounded up, so a short positive value cannot become zero: "1500ms" gives 2 s and "1ms"
      // gives 1 s.
      c.reauth_window = std::chrono::ceil<std::chrono::seconds>(*d);
    }
  }
  if (std::string t = EnvOr("TARNHOLD_SESSION_TTL", ""); !t.empty()) {
    // Unlike the other durations, this one also takes whole days.
    auto d = ParseLifetime(t);
    if (!d || d->count() <= 0) {
      problems.emplace_back("TARNHOLD_SESSION_TTL must be a positive duration such as 14d or 12h");
    } else {
      c.session_ttl = std::chrono::ceil<std::chrono::seconds>(*d);
    }
  }
  c.webauthn_user_verification = EnvOr("TARNHOLD_WEBAUTHN_USER_VERIFICATION", "preferred");
  if (c.webauthn_user_verification != "discouraged" &&
      c.webauthn_user_verification != "preferred" && c.webauthn_user_verification != "required") {
    problems.emplace_back(
        "TARNHOLD_WEBAUTHN_USER_VERIFICATION must be \"discouraged\", \"preferred\" or "
        "\"required\"");
  }
  if (std::string t = EnvOr("TARNHOLD_VERIFY_TIMEOUT", ""); !t.empty()) {
    auto d = util::ParseDuration(t);
    if (!d || d->count() <= 0) {
      problems.emplace_back("TARNHOLD_VERIFY_TIMEOUT must be a positive duration such as 1s");
    } else {
      // Rounded up to whole milliseconds, so "100us" gives 1 ms.
      c.verify_timeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
    }
  }
  if (c.webauthn_resident_key != "discouraged" && c.webauthn_resident_key != "preferred" &&
      c.webauthn_resident_key != "required") {
    problems.emplace_back(
        "TARNHOLD_WEBAUTHN_RESIDENT_KEY must be \"discouraged\", \"preferred\" or \"required\"");
  }
  // The name goes into otpauth URIs and page titles; a control character
  // would break both.
  for (unsigned char ch : c.site_name) {
    if (ch < 0x20 || ch == 0x7f) {
      problems.emplace_back("TARNHOLD_SITE_NAME must not contain control characters");
      // One report is enough, however many such characters the name holds.
      break;
    }
  }
  for (const auto& o : c.return_origins) {
    if (!IsHTTPSOrigin(o)) {
      problems.emplace_back("TARNHOLD_RETURN_ORIGINS entries must be https://host[:port]");
      break;
    }
  }
  if (!c.cookie_domain.empty()) {
    if (auto p = CheckCookieDomain(c.cookie_domain, c.webauthn_rp_id); !p.empty())
      problems.push_back(std::move(p));
  }
  // The development route signs anyone in without a credential: never let it
  // face a network.
  if (env == "dev" && !util::IsLoopbackHost(util::HostOf(c.http_addr)))
    problems.emplace_back(
        "TARNHOLD_ENV is dev but TARNHOLD_HTTP_ADDR is not a loopback address; set "
        "TARNHOLD_ENV=prod");
  // The field passed as out supplies the default and receives the result, so an unset variable
  // leaves it as it was, and so does a bad one, which is also reported.
  auto duration = [&](const char* name, std::chrono::milliseconds& out) {
    if (auto d = EnvDuration(name, out)) {
      out = *d;
    } else {
      problems.push_back(std::string(name) + " must be a positive duration such as 5s");
    }
  };
  duration("TARNHOLD_POSTGRES_TIMEOUT", c.postgres_timeout);
  duration("TARNHOLD_HTTP_IDLE_TIMEOUT", c.http_idle_timeout);
  duration("TARNHOLD_REDIS_TIMEOUT", c.redis_timeout);
  if (c.http_max_conns < 1) problems.emplace_back("TARNHOLD_HTTP_MAX_CONNS must be at least 1");
  // Asks the environment again because EnvInt gives 0 both for an unset variable and for
  // unreadable text. "0" or "abc" is reported; unset is not.
  if (!EnvOr("TARNHOLD_HTTP_MAX_CONNS_PER_IP", "").empty() && c.http_max_conns_per_ip < 1) {
    problems.emplace_back("TARNHOLD_HTTP_MAX_CONNS_PER_IP must be at least 1");
  }
  if (c.http_max_conns_per_ip < 1) {
    // One address may hold a hundredth of all connections: 10000 gives 100. For a limit of 50 the
    // division gives 0, and the lower bound makes it 1.
    c.http_max_conns_per_ip = std::max<std::int64_t>(1, c.http_max_conns / 100);
  }
  if (!c.log_level.empty() && c.log_level != "debug" && c.log_level != "info" &&
      c.log_level != "warn" && c.log_level != "error") {
    problems.emplace_back("TARNHOLD_LOG_LEVEL must be \"debug\", \"info\", \"warn\" or \"error\"");
  }
  if (!c.metrics_addr.empty()) {
    if (auto why = MetricsAddrProblem(c.metrics_addr, c.http_addr); !why.empty())
      problems.push_back(std::move(why));
  }
  return c;
}

// Fails when there is at least one problem, with the texts joined by "; " in the order Read found
// them.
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
