/*
 * Drives config::Load through the real process environment and checks both the values it returns
 * and the exact text of its errors. LoadWith clears the variables that start with TARNHOLD_ and
 * then sets the given ones, so no case depends on what ran before it. The case tables build on
 * kValid, a set that loads, with single entries changed or added through ValidWith, so an error
 * can be traced to the change. The environment is shared by the process and is not restored
 * afterwards, so these tests must not run on several threads at once.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// POSIX leaves this declaration to the program. extern "C" makes it name the C library's array
// even inside the unnamed namespace.
extern "C" char** environ;

// Runs Load with exactly the given TARNHOLD_ variables set.
util::Result<config::Config> LoadWith(const std::map<std::string, std::string>& vars) {
  // Names are gathered first and removed in a second loop, because unsetenv may move the entries
  // of the array being walked.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("TARNHOLD_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) unsetenv(n.c_str());
  // An empty value still sets the variable, to "", which is not the same as leaving it out of
  // vars.
  for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  return config::Load();
}

// TARNHOLD_ENV is left out, which means dev, so the address here has to be loopback. The HMAC key
// is exactly at the 32-byte minimum.
const std::map<std::string, std::string> kValid = {
    {"TARNHOLD_POSTGRES_DSN", "postgres://x"},
    {"TARNHOLD_REDIS_PASSWORD", "pw"},
    {"TARNHOLD_SESSION_HMAC_KEY", std::string(32, 'k')},
    {"TARNHOLD_ALLOWED_ORIGINS", "http://localhost:8080"},
    {"TARNHOLD_HTTP_ADDR", "127.0.0.1:8080"},
};

std::map<std::string, std::string> ValidWith(std::string k, std::string v) {
  // Works on a copy, so kValid stays the same for later tests; the assignment below replaces an
  // entry or adds a new one.
  auto m = kValid;
  m[k] = v;
  return m;
}

TEST(Load, ErrorsListedInOrder) {
  // Load reports all problems at once, joined by "; ", as the case without variables shows. A list
  // of only commas and blanks counts as missing, a 31-byte key is one short, and /40 is too long a
  // prefix for an IPv4 address.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;
  } cases[] = {
      {{},
       "TARNHOLD_POSTGRES_DSN is required; TARNHOLD_REDIS_PASSWORD is required; "
       "TARNHOLD_SESSION_HMAC_KEY must be at least 32 bytes; TARNHOLD_ALLOWED_ORIGINS is required; "
       "TARNHOLD_ENV is dev but TARNHOLD_HTTP_ADDR is not a loopback address; set "
       "TARNHOLD_ENV=prod"},
      {ValidWith("TARNHOLD_ENV", "Dev"), "TARNHOLD_ENV must be \"dev\" or \"prod\""},
      {ValidWith("TARNHOLD_SESSION_HMAC_KEY", std::string(31, 'k')),
       "TARNHOLD_SESSION_HMAC_KEY must be at least 32 bytes"},
      {ValidWith("TARNHOLD_ALLOWED_ORIGINS", " , ,\t"), "TARNHOLD_ALLOWED_ORIGINS is required"},
      {ValidWith("TARNHOLD_WEBAUTHN_RP_ORIGINS", ", "), "TARNHOLD_WEBAUTHN_RP_ORIGINS is required"},
      {ValidWith("TARNHOLD_TRUSTED_PROXIES", "10.0.0.0/8, 300.1.1.1"),
       "TARNHOLD_TRUSTED_PROXIES: invalid address range \"300.1.1.1\""},
      {ValidWith("TARNHOLD_TRUSTED_PROXIES", "10.0.0.0/40"),
       "TARNHOLD_TRUSTED_PROXIES: invalid address range \"10.0.0.0/40\""},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.vars);
    ASSERT_FALSE(r);
    // Compares the whole text, so an unexpected second error fails the case too.
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto both = LoadWith({{"TARNHOLD_ENV", "production"}});
  ASSERT_FALSE(both);
  // Only the end is compared because the required variables are missing as well; the complaint
  // about TARNHOLD_ENV comes after theirs.
  EXPECT_TRUE(both.error().text().ends_with("; TARNHOLD_ENV must be \"dev\" or \"prod\""));
}

TEST(Load, DefaultsAndValues) {
  auto r = LoadWith(kValid);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->redis_addr, "127.0.0.1:6379");
  EXPECT_EQ(r->env, config::Environment::kDev);
  EXPECT_EQ(config::EnvironmentName(r->env), "dev");
  EXPECT_TRUE(r->IsDev());
  EXPECT_FALSE(r->CookieSecure());
  // 14 days: 14 * 86400.
  EXPECT_EQ(r->session_ttl, std::chrono::seconds(1209600));
  EXPECT_EQ(r->webauthn_rp_id, "localhost");
  EXPECT_EQ(r->webauthn_rp_display_name, "Vantrel");
  // Not set in kValid: the value equals the one given for TARNHOLD_ALLOWED_ORIGINS.
  EXPECT_EQ(r->webauthn_rp_origins, std::vector<std::string>{"http://localhost:8080"});
  EXPECT_EQ(r->rate_limit.register_begin_per_hour, 5);
  EXPECT_EQ(r->rate_limit.login_begin_per_hour, 30);
  EXPECT_EQ(r->rate_limit.login_finish_per_hour, 6);
  EXPECT_EQ(r->min_credentials_for_active, 1);
  EXPECT_EQ(r->reauth_window, std::chrono::minutes(10));
  EXPECT_EQ(r->postgres_timeout, std::chrono::seconds(5));
  EXPECT_EQ(r->http_idle_timeout, std::chrono::seconds(75));
  EXPECT_EQ(r->http_max_conns, 10000);
  EXPECT_EQ(r->rate_limit.code_failures_per_hour, 10);
  // With nothing set, only loopback peers count as proxies, over IPv4 and IPv6.
  EXPECT_EQ(r->trusted_proxies, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
  auto proxies = LoadWith(ValidWith("TARNHOLD_TRUSTED_PROXIES", " 10.1.2.3 , fd00::/8,"));
  ASSERT_TRUE(proxies) << proxies.error().text();
  // Blanks around entries are trimmed and the empty entry after the last comma is dropped. A bare
  // address is kept without a prefix length.
  EXPECT_EQ(proxies->trusted_proxies, (std::vector<std::string>{"10.1.2.3", "fd00::/8"}));

  auto prod = LoadWith(ValidWith("TARNHOLD_ENV", "prod"));
  ASSERT_TRUE(prod);
  EXPECT_FALSE(prod->IsDev());
  EXPECT_TRUE(prod->CookieSecure());

  // 16 two-byte characters are 32 bytes.
  std::string key;
  // A limit counted in characters would see 16 and refuse this key.
  for (int i = 0; i < 16; ++i) key += "\xc3\xa9";
  EXPECT_TRUE(LoadWith(ValidWith("TARNHOLD_SESSION_HMAC_KEY", key)));

  auto prod_vars = ValidWith("TARNHOLD_ENV", "prod");
  // An empty address falls back to ":8080", which is every interface. Only prod accepts that, so
  // this case cannot use the dev settings of kValid.
  prod_vars["TARNHOLD_HTTP_ADDR"] = "";
  auto empty_addr = LoadWith(prod_vars);
  ASSERT_TRUE(empty_addr);
  EXPECT_EQ(empty_addr->http_addr, ":8080");

  auto lists =
      LoadWith(ValidWith("TARNHOLD_ALLOWED_ORIGINS", " https://a ,\thttps://B/ ,https://a,"));
  // Order, letter case, the trailing slash and duplicates survive; only surrounding blanks and
  // empty entries are removed.
  EXPECT_EQ(lists->allowed_origins,
            (std::vector<std::string>{"https://a", "https://B/", "https://a"}));
}

// The development environment may listen on loopback only; prod anywhere.
TEST(Load, DevListensOnLoopbackOnly) {
  const std::string refusal =
      "TARNHOLD_ENV is dev but TARNHOLD_HTTP_ADDR is not a loopback address; set "
      "TARNHOLD_ENV=prod";
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.8.9.10:80", true},
      {"localhost:8080", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {":8080", false},  // every interface, also the default
      {"0.0.0.0:8080", false},
      {"192.0.2.7:8080", false},
      {"128.0.0.1:8080", false},
      {"[::]:8080", false},
      {"[2001:db8::1]:8080", false},
      {"[::2]:8080", false},
      {"[::ffff:192.0.2.7]:8080", false},
      {"gateway.example:8080", false},
      {"127.0.0.1.example:8080", false},
  };
  for (const auto& c : cases) {
    // Running each address under prod as well shows that it is refused in dev for being reachable,
    // not for being unreadable.
    for (const char* env : {"dev", "prod"}) {
      auto vars = ValidWith("TARNHOLD_HTTP_ADDR", c.addr);
      vars["TARNHOLD_ENV"] = env;
      auto r = LoadWith(vars);
      const bool want_ok = c.loopback || std::string(env) == "prod";
      EXPECT_EQ(bool(r), want_ok) << env << " " << c.addr;
      if (!r) {
        EXPECT_EQ(r.error().text(), refusal) << c.addr;
      }
    }
  }
  // Unset means dev on every interface.
  auto defaults = ValidWith("TARNHOLD_HTTP_ADDR", "");
  // TARNHOLD_ENV is absent here, and the empty address takes its default.
  auto r = LoadWith(defaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), refusal);
}

TEST(Load, Integers) {
  // Text that is not a whole decimal number within int64 gives the default of 30. One sign is
  // allowed, blanks are not trimmed, and zero and negative values pass through unchanged.
  // 9223372036854775807 is the largest int64, so one more falls back to 30.
  struct Case {
    std::string value;
    std::int64_t want;
  } cases[] = {
      {"word", 30},
      {"1.5", 30},
      {" 7", 30},
      {"7 ", 30},
      {"1_000", 30},
      {"+12", 12},
      {"-3", -3},
      {"0", 0},
      {"+", 30},
      {"+-1", 30},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 30},
      {"", 30},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(ValidWith("TARNHOLD_RATELIMIT_LOGIN_BEGIN", c.value));
    // Load must succeed for each row: a bad number in this variable is replaced by the default,
    // not reported.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rate_limit.login_begin_per_hour, c.want) << "'" << c.value << "'";
  }
}

TEST(Load, reauth_window) {
  // 1h30m is 3600 + 1800 = 5400 seconds and 1.5m is 90. 500ms gives 1, so a part of a second is
  // not cut down to zero. A number without a unit is refused, while an empty value means the
  // default of ten minutes.
  struct Case {
    std::string value;
    std::int64_t seconds;  // 0: refused
  } cases[] = {
      {"90s", 90}, {"1h30m", 5400}, {"1.5m", 90}, {"500ms", 1},       {"", 600},
      {"0", 0},    {"-5m", 0},      {"10", 0},    {"ten minutes", 0},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(ValidWith("TARNHOLD_REAUTH_WINDOW", c.value));
    // Zero can mark a refusal because a window of zero is itself refused, so no accepted case
    // needs it.
    if (c.seconds == 0) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().text(), "TARNHOLD_REAUTH_WINDOW must be a positive duration such as 10m");
    } else {
      ASSERT_TRUE(r) << c.value << ": " << r.error().text();
      EXPECT_EQ(r->reauth_window.count(), c.seconds) << c.value;
    }
  }
}

TEST(Load, SiteNameSessionTTLAndResidentKey) {
  auto def = LoadWith(kValid);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->site_name, "Vantrel");
  EXPECT_EQ(def->webauthn_resident_key, "discouraged");

  // Site names may hold UTF-8 text, but a newline or DEL is refused. The resident key setting must
  // match in letter case. For the session lifetime, zero is refused with or without a unit, and so
  // is a fraction of a day.
  struct Case {
    std::string var, value;
    std::string error;  // empty: accepted
  } cases[] = {
      {"TARNHOLD_SITE_NAME", "Kestrel & Co", ""},
      {"TARNHOLD_SITE_NAME", "Nörd", ""},
      {"TARNHOLD_SITE_NAME", "two\nlines",
       "TARNHOLD_SITE_NAME must not contain control characters"},
      {"TARNHOLD_SITE_NAME", "del\x7f", "TARNHOLD_SITE_NAME must not contain control characters"},
      {"TARNHOLD_WEBAUTHN_RESIDENT_KEY", "preferred", ""},
      {"TARNHOLD_WEBAUTHN_RESIDENT_KEY", "required", ""},
      {"TARNHOLD_WEBAUTHN_RESIDENT_KEY", "Required",
       "TARNHOLD_WEBAUTHN_RESIDENT_KEY must be \"discouraged\", \"preferred\" or \"required\""},
      {"TARNHOLD_SESSION_TTL", "0",
       "TARNHOLD_SESSION_TTL must be a positive duration such as 14d or 12h"},
      {"TARNHOLD_SESSION_TTL", "0d",
       "TARNHOLD_SESSION_TTL must be a positive duration such as 14d or 12h"},
      {"TARNHOLD_SESSION_TTL", "1.5d",
       "TARNHOLD_SESSION_TTL must be a positive duration such as 14d or 12h"},
      {"TARNHOLD_SESSION_TTL", "two weeks",
       "TARNHOLD_SESSION_TTL must be a positive duration such as 14d or 12h"},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(ValidWith(c.var, c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.var << "=" << c.value << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.var << "=" << c.value;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The ampersand comes back as it went in; Load does no escaping.
  EXPECT_EQ(LoadWith(ValidWith("TARNHOLD_SITE_NAME", "Kestrel & Co"))->site_name, "Kestrel & Co");
  EXPECT_EQ(
      LoadWith(ValidWith("TARNHOLD_WEBAUTHN_RESIDENT_KEY", "required"))->webauthn_resident_key,
      "required");
  // 14d is 14 * 86400 = 1209600 seconds. Only the first element names its type; the list type is
  // deduced from it and the other elements are converted.
  for (auto [value, seconds] : {std::pair{"14d", 1209600}, {"12h", 43200}, {"90m", 5400}}) {
    auto r = LoadWith(ValidWith("TARNHOLD_SESSION_TTL", value));
    ASSERT_TRUE(r) << value;
    EXPECT_EQ(r->session_ttl.count(), seconds) << value;
  }
}

TEST(Load, Limits) {
  // These timeouts keep milliseconds, so 1500ms stays 1500, unlike the re-authentication window,
  // which holds whole seconds. "5" is refused for lack of a unit, "0" and "-1s" because they are
  // not positive.
  struct Case {
    std::string name, value;
    std::optional<std::chrono::milliseconds> want;  // nullopt: refused
  } cases[] = {
      {"TARNHOLD_POSTGRES_TIMEOUT", "1500ms", std::chrono::milliseconds(1500)},
      {"TARNHOLD_POSTGRES_TIMEOUT", "2s", std::chrono::seconds(2)},
      {"TARNHOLD_POSTGRES_TIMEOUT", "0", std::nullopt},
      {"TARNHOLD_POSTGRES_TIMEOUT", "-1s", std::nullopt},
      {"TARNHOLD_POSTGRES_TIMEOUT", "5", std::nullopt},
      {"TARNHOLD_HTTP_IDLE_TIMEOUT", "1m30s", std::chrono::seconds(90)},
      {"TARNHOLD_HTTP_IDLE_TIMEOUT", "soon", std::nullopt},
      {"TARNHOLD_REDIS_TIMEOUT", "250ms", std::chrono::milliseconds(250)},
      {"TARNHOLD_REDIS_TIMEOUT", "0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(ValidWith(c.name, c.value));
    if (!c.want) {
      ASSERT_FALSE(r) << c.name << "=" << c.value;
      // The message starts with the variable's name, so one check serves all three timeouts.
      EXPECT_EQ(r.error().text(), c.name + " must be a positive duration such as 5s");
      continue;
    }
    ASSERT_TRUE(r) << c.name << "=" << c.value;
    // Any name other than the first two is read from http_idle_timeout, so a new variable in the
    // table needs its own branch here.
    const auto got = c.name == "TARNHOLD_POSTGRES_TIMEOUT" ? r->postgres_timeout
                     : c.name == "TARNHOLD_REDIS_TIMEOUT"  ? r->redis_timeout
                                                           : r->http_idle_timeout;
    EXPECT_EQ(got, *c.want) << c.name;
  }
  EXPECT_EQ(LoadWith(ValidWith("TARNHOLD_HTTP_MAX_CONNS", "64"))->http_max_conns, 64);
  auto zero = LoadWith(ValidWith("TARNHOLD_HTTP_MAX_CONNS", "0"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "TARNHOLD_HTTP_MAX_CONNS must be at least 1");
  // Per client address: 1 % of the cap unless set, never below one.
  EXPECT_EQ(LoadWith(ValidWith("TARNHOLD_HTTP_MAX_CONNS", "5000"))->http_max_conns_per_ip, 50);
  // 1 % of 64 is less than one whole connection, so the result is raised to 1.
  EXPECT_EQ(LoadWith(ValidWith("TARNHOLD_HTTP_MAX_CONNS", "64"))->http_max_conns_per_ip, 1);
  // An explicit value wins over the derived one, which for the default cap of 10000 would be 100.
  EXPECT_EQ(LoadWith(ValidWith("TARNHOLD_HTTP_MAX_CONNS_PER_IP", "7"))->http_max_conns_per_ip, 7);
  // Unlike the login rate limit, a value that is not a number is an error here and does not fall
  // back to the default.
  for (const char* bad : {"0", "-3", "many"}) {
    auto r = LoadWith(ValidWith("TARNHOLD_HTTP_MAX_CONNS_PER_IP", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "TARNHOLD_HTTP_MAX_CONNS_PER_IP must be at least 1");
  }
}

TEST(Load, CookieDomainAndReturnOrigins) {
  // The cookie domain must match the RP ID from a label boundary on: auth.badexample.org ends in
  // the letters "example.org" but is not below that domain. "org" is a true parent yet too broad,
  // and 0.0.1 is only a textual tail of an IP address. The entry with "; Path=/x" would add an
  // attribute of its own if it reached a Set-Cookie header.
  struct Case {
    std::string rp_id, domain;
    std::string error;  // empty: accepted
  } cases[] = {
      {"auth.example.org", "example.org", ""},
      {"example.org", "example.org", ""},
      {"a.b.example.org", "b.example.org", ""},
      {"auth.example.org", "", ""},
      {"auth.example.org", "other.org",
       "TARNHOLD_COOKIE_DOMAIN must be TARNHOLD_WEBAUTHN_RP_ID or a parent domain of it"},
      {"auth.badexample.org", "example.org",
       "TARNHOLD_COOKIE_DOMAIN must be TARNHOLD_WEBAUTHN_RP_ID or a parent domain of it"},
      {"example.org", "auth.example.org",
       "TARNHOLD_COOKIE_DOMAIN must be TARNHOLD_WEBAUTHN_RP_ID or a parent domain of it"},
      {"auth.example.org", "org", "TARNHOLD_COOKIE_DOMAIN must be a registrable domain"},
      {"localhost", "localhost", "TARNHOLD_COOKIE_DOMAIN must be a registrable domain"},
      {"127.0.0.1", "0.0.1", "TARNHOLD_COOKIE_DOMAIN must be a registrable domain"},
      {"auth.example.org", ".example.org",
       "TARNHOLD_COOKIE_DOMAIN must be a lower-case domain name"},
      {"auth.example.org", "Example.org",
       "TARNHOLD_COOKIE_DOMAIN must be a lower-case domain name"},
      {"auth.example.org", "example.org; Path=/x",
       "TARNHOLD_COOKIE_DOMAIN must be a lower-case domain name"},
  };
  for (const auto& c : cases) {
    auto vars = ValidWith("TARNHOLD_WEBAUTHN_RP_ID", c.rp_id);
    vars["TARNHOLD_COOKIE_DOMAIN"] = c.domain;
    auto r = LoadWith(vars);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.domain << ": " << r.error().text();
      // An empty domain is accepted and stays empty; the RP ID is not filled in for it.
      EXPECT_EQ(r->cookie_domain, c.domain);
    } else {
      ASSERT_FALSE(r) << c.domain;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }

  auto origins = LoadWith(ValidWith("TARNHOLD_RETURN_ORIGINS",
                                    "https://app.example.org, https://wiki.example.org:8443"));
  ASSERT_TRUE(origins);
  EXPECT_EQ(origins->return_origins,
            (std::vector<std::string>{"https://app.example.org", "https://wiki.example.org:8443"}));
  EXPECT_TRUE(LoadWith(kValid)->return_origins.empty());
  // One fault each: plain http, a trailing slash, user information and a missing scheme. The slash
  // is refused here, although TARNHOLD_ALLOWED_ORIGINS keeps one.
  for (std::string bad : {"http://app.example.org", "https://app.example.org/",
                          "https://u@app.example.org", "app.example.org"}) {
    auto r = LoadWith(ValidWith("TARNHOLD_RETURN_ORIGINS", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "TARNHOLD_RETURN_ORIGINS entries must be https://host[:port]");
  }
}

TEST(Load, DisplayNameIsTheSiteNameUnlessSet) {
  auto vars = kValid;
  vars["TARNHOLD_SITE_NAME"] = "Kestrel";
  auto r = LoadWith(vars);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->webauthn_rp_display_name, "Kestrel");
  // Added to the same map, so both names are now set and the more specific one must win.
  vars["TARNHOLD_WEBAUTHN_RP_DISPLAY_NAME"] = "Kestrel sign-in";
  r = LoadWith(vars);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->webauthn_rp_display_name, "Kestrel sign-in");
}

TEST(Load, LogLevelAndMetricsAddr) {
  const std::string kLevel =
      "TARNHOLD_LOG_LEVEL must be \"debug\", \"info\", \"warn\" or \"error\"";
  const std::string kSame = "TARNHOLD_METRICS_ADDR must differ from TARNHOLD_HTTP_ADDR";
  const std::string kShape = "TARNHOLD_METRICS_ADDR must be host:port with a port from 1 to 65535";
  struct Case {
    std::map<std::string, std::string> extra;
    std::string error;  // "" = accepted
  } cases[] = {
      {{{"TARNHOLD_LOG_LEVEL", "debug"}}, ""},
      {{{"TARNHOLD_LOG_LEVEL", "error"}}, ""},
      {{{"TARNHOLD_LOG_LEVEL", "Info"}}, kLevel},
      {{{"TARNHOLD_LOG_LEVEL", "warning"}}, kLevel},
      {{{"TARNHOLD_LOG_LEVEL", " info"}}, kLevel},
      {{{"TARNHOLD_METRICS_ADDR", "127.0.0.1:9464"}}, ""},
      {{{"TARNHOLD_METRICS_ADDR", "[::1]:9464"}}, ""},
      // The public listener's own address, spelled alike or overlapping it.
      {{{"TARNHOLD_METRICS_ADDR", ":8080"}}, kSame},
      {{{"TARNHOLD_METRICS_ADDR", "127.0.0.1:8080"}}, kSame},
      {{{"TARNHOLD_METRICS_ADDR", "127.0.0.1:08080"}}, kSame},
      {{{"TARNHOLD_HTTP_ADDR", "127.0.0.1:9000"}, {"TARNHOLD_METRICS_ADDR", "0.0.0.0:9000"}},
       kSame},
      {{{"TARNHOLD_HTTP_ADDR", "[::1]:9000"}, {"TARNHOLD_METRICS_ADDR", "[::1]:9000"}}, kSame},
      {{{"TARNHOLD_HTTP_ADDR", "127.0.0.1:9000"}, {"TARNHOLD_METRICS_ADDR", "127.0.0.2:9000"}}, ""},
      {{{"TARNHOLD_METRICS_ADDR", "9464"}}, kShape},
      {{{"TARNHOLD_METRICS_ADDR", "localhost:0"}}, kShape},
      {{{"TARNHOLD_METRICS_ADDR", "::1:9464"}}, kShape},
      // "1" + a five-digit instance port.
      {{{"TARNHOLD_METRICS_ADDR", "127.0.0.1:110080"}}, kShape},
  };
  for (const auto& c : cases) {
    auto vars = kValid;
    // Entries in extra replace those of kValid, which is how some rows move the public listener to
    // port 9000.
    for (const auto& [k, v] : c.extra) vars[k] = v;
    auto r = LoadWith(vars);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.extra.begin()->second;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Listed after the specified checks, with the others.
  auto all = LoadWith({{"TARNHOLD_HTTP_ADDR", "127.0.0.1:8080"},
                       {"TARNHOLD_LOG_LEVEL", "loud"},
                       {"TARNHOLD_METRICS_ADDR", ":8080"}});
  ASSERT_FALSE(all);
  // The loopback HTTP address keeps the dev refusal out of the list, so the last "is required"
  // message is followed directly by the log level and then the metrics address.
  EXPECT_TRUE(all.error().text().ends_with("is required; " + kLevel + "; " + kSame))
      << all.error().text();
  auto unset = LoadWith(kValid);
  // Both come back empty when unset, so code that reads the configuration has to treat "" as not
  // chosen.
  EXPECT_EQ(unset->log_level, "");
  EXPECT_EQ(unset->metrics_addr, "");
}

}  // namespace
