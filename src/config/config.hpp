// The gateway's configuration, read once from TARNHOLD_ environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace config {

// Where the gateway runs: development or production (TARNHOLD_ENV "dev" or
// "prod"). Production marks the session cookie Secure.
enum class Environment { kDev, kProd };

// "dev" or "prod", as TARNHOLD_ENV spells it and the start-up record shows it.
std::string_view EnvironmentName(Environment e);

// Per-hour limits; 0 or below switches the limit off.
struct RateLimitConfig {
  std::int64_t register_begin_per_hour = 0;
  std::int64_t login_begin_per_hour = 0;
  std::int64_t login_finish_per_hour = 0;
  // Wrong authenticator-app codes per account, whatever the address.
  std::int64_t code_failures_per_hour = 0;
};

inline constexpr std::chrono::seconds kReauthWindow{600};
inline constexpr std::string_view kSiteName = "Vantrel";

struct Config {
  std::string http_addr;
  std::string postgres_dsn;
  std::string redis_addr;
  std::string redis_password;
  std::string session_hmac_key;  // raw bytes of the variable, at least 32
  Environment env = Environment::kDev;
  std::chrono::seconds session_ttl{0};
  std::string webauthn_rp_id;
  std::string webauthn_rp_display_name;
  std::vector<std::string> webauthn_rp_origins;
  std::vector<std::string> allowed_origins;
  RateLimitConfig rate_limit;
  std::int64_t min_credentials_for_active = 0;
  // How old a session may be for adding or removing an authenticator.
  std::chrono::seconds reauth_window{kReauthWindow};
  // Deadline of a request's database work: the wait for a connection and the
  // statement together.
  std::chrono::milliseconds postgres_timeout{5000};
  // How long an idle keep-alive connection is kept; longer than the proxy's
  // upstream keep-alive, so the proxy closes first and never reuses a
  // connection the gateway is closing.
  std::chrono::milliseconds http_idle_timeout{75000};
  // Time-out of each Redis command, connecting included.
  std::chrono::milliseconds redis_timeout{1000};
  // Connections served at once per process; at the cap the longest-idle
  // keep-alive connection makes room for a new one.
  std::int64_t http_max_conns = 10000;
  // Connections one client address may hold at once (the trusted proxies
  // excepted); 0 in the default means 1 % of http_max_conns.
  std::int64_t http_max_conns_per_ip = 0;
  // Address ranges of the proxies whose X-Forwarded-For and
  // X-Forwarded-Proto are believed.
  std::vector<std::string> trusted_proxies{"127.0.0.0/8", "::1/128"};
  // Origins (https://host[:port]) of other applications that a sign-in may
  // return to.
  std::vector<std::string> return_origins;
  // Domain attribute of the session cookies; empty keeps them host-only.
  std::string cookie_domain;
  // "debug", "info", "warn" or "error"; empty: DEBUG in dev, INFO otherwise.
  std::string log_level;
  // host:port of the metrics and readiness listener; empty: no such listener.
  std::string metrics_addr;
  // The site's name in page titles, the page headings and the issuer of
  // authenticator-app entries.
  std::string site_name{kSiteName};
  // authenticatorSelection.residentKey of new passkeys: "discouraged",
  // "preferred" or "required".
  std::string webauthn_resident_key = "discouraged";
  // userVerification asked of authenticators: discouraged, preferred or
  // required (then a ceremony without the UV flag fails). Sign-in without an
  // address always requires it.
  std::string webauthn_user_verification = "preferred";
  // Deadline of the session read of /auth/verify and /auth/forward: a proxy
  // asks on every request, so a stalled database answers 503 quickly.
  std::chrono::milliseconds verify_timeout{1000};

  bool IsDev() const { return env == Environment::kDev; }
  bool CookieSecure() const { return env == Environment::kProd; }
};

inline constexpr std::chrono::seconds kSessionTTL{14 * 24 * 3600};

// Reads every variable, applies defaults and checks the result. On failure the
// error lists every problem, joined by "; ".
util::Result<Config> Load();
// Reads and checks like Load, appending every problem to problems in order;
// the result is meaningful only when none was added.
Config Read(std::vector<std::string>& problems);

// Why addr cannot be the metrics listener's address next to the public
// listener's http_addr; empty when it can.
std::string MetricsAddrProblem(std::string_view addr, std::string_view http_addr);

// The variable's value, or def when it is unset or empty.
std::string EnvOr(const char* name, std::string_view def);
// The variable as a whole base-10 signed 64-bit integer (optional sign), or def.
std::int64_t EnvInt(const char* name, std::int64_t def);
// Splits at commas, trims white space around items, drops empty items.
std::vector<std::string> SplitCSV(std::string_view s);

// An empty text when domain may carry the session cookie for rp_id (rp_id is
// domain or lies under it, and domain has at least two host-name labels);
// otherwise the problem.
std::string CheckCookieDomain(std::string_view domain, std::string_view rp_id);

}  // namespace config
