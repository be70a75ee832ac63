// The gateway's configuration, read once from TARNHOLD_ environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace config {

// "dev" or "prod".
using Environment = std::string;

// Per-hour limits; 0 or below switches the limit off.
struct RateLimitConfig {
  std::int64_t RegisterBeginPerHour = 0;
  std::int64_t LoginBeginPerHour = 0;
  std::int64_t LoginFinishPerHour = 0;
  // Wrong authenticator-app codes per account, whatever the address.
  std::int64_t CodeFailuresPerHour = 0;
};

inline constexpr std::chrono::seconds kReauthWindow{600};

struct Config {
  std::string HTTPAddr;
  std::string PostgresDSN;
  std::string RedisAddr;
  std::string RedisPassword;
  std::string SessionHMACKey;  // raw bytes of the variable, at least 32
  Environment Env;
  std::chrono::seconds SessionTTL{0};
  std::string WebAuthnRPID;
  std::string WebAuthnRPDisplayName;
  std::vector<std::string> WebAuthnRPOrigins;
  std::vector<std::string> AllowedOrigins;
  RateLimitConfig RateLimit;
  std::int64_t MinCredentialsForActive = 0;
  // How old a session may be for adding or removing an authenticator.
  std::chrono::seconds ReauthWindow{kReauthWindow};
  // Address ranges of the proxies whose X-Forwarded-For and
  // X-Forwarded-Proto are believed.
  std::vector<std::string> TrustedProxies{"127.0.0.0/8", "::1/128"};
  // Origins (https://host[:port]) of other applications that a sign-in may
  // return to.
  std::vector<std::string> ReturnOrigins;
  // Domain attribute of the session cookies; empty keeps them host-only.
  std::string CookieDomain;
  // "debug", "info", "warn" or "error"; empty: DEBUG in dev, INFO otherwise.
  std::string LogLevel;
  // host:port of the metrics and readiness listener; empty: no such listener.
  std::string MetricsAddr;

  bool IsDev() const { return Env == "dev"; }
  bool CookieSecure() const { return Env == "prod"; }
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
std::string getenv(const char* name, std::string_view def);
// The variable as a whole base-10 signed 64-bit integer (optional sign), or def.
std::int64_t getenvInt(const char* name, std::int64_t def);
// Splits at commas, trims white space around items, drops empty items.
std::vector<std::string> splitCSV(std::string_view s);

// An empty text when domain may carry the session cookie for rp_id (rp_id is
// domain or lies under it, and domain has at least two host-name labels);
// otherwise the problem.
std::string checkCookieDomain(std::string_view domain, std::string_view rp_id);

}  // namespace config
