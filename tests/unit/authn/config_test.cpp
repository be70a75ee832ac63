/*
 * Checks which relying party settings a Service can be built from, and which browser origins match
 * a configured list. The RP ID cases go through WithRPID into Service::New, whose error text is
 * compared whole, and an empty RP ID is followed one step further into BeginRegistration. Origin
 * matching is tested directly on OriginAllowed, with no Service involved.
 */
#include <gtest/gtest.h>

#include "authn/origin.hpp"
#include "authn/service.hpp"

namespace authn {
namespace {

// The display name and origin are ones Service::New accepts, so a refusal can be put down to
// rp_id.
Config WithRPID(std::string rp_id) {
  return {.rp_id = std::move(rp_id),
          .rp_display_name = "Tarnhold",
          .rp_origins = {"https://example.com"}};
}

TEST(ConfigTest, RelyingPartyIDMustBeADomainString) {
  const std::string prefix =
      "webauthn config: error occurred validating the configuration: field 'RPID' is not a "
      "valid domain string: ";
  struct Case {
    std::string rp_id;
    std::string why;  // empty: accepted
  };
  // A single label is refused unless it is exactly localhost: intranet fails, and so does
  // LOCALHOST, since case counts here. IP addresses pass, so the colons of ::1 must not be taken
  // for a port. A bare trailing slash already counts as a path.
  const Case cases[] = {
      {"example.com", ""},
      {"login.example.co.uk", ""},
      {"localhost", ""},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"https://example.com", "the scheme component must be empty"},
      {"example.com:8443", "the port component must be empty"},
      {"localhost:8080", "the port component must be empty"},
      {"example.com/login", "the path component must be empty"},
      {"example.com/", "the path component must be empty"},
      {"example.com?x=1", "the query component must be empty"},
      {"example.com#top", "the fragment component must be empty"},
      {"intranet", "the domain component must actually be a domain"},
      {"LOCALHOST", "the domain component must actually be a domain"},
  };
  for (const Case& c : cases) {
    auto s = Service::New(WithRPID(c.rp_id));
    if (c.why.empty()) {
      // The streamed s.error() is evaluated only when the expectation fails, which is when an
      // error exists.
      EXPECT_TRUE(s.has_value()) << c.rp_id << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.rp_id;
      EXPECT_EQ(s.error().text(), prefix + c.why) << c.rp_id;
    }
  }
}

TEST(ConfigTest, EmptyRPIDPassesButCannotBeginRegistration) {
  auto s = Service::New(WithRPID(""));
  ASSERT_TRUE(s.has_value());
  // The account is filled in, with a 32-byte handle, so the empty RP ID is what stops
  // registration.
  WebAuthnUser u{.account = {.id = 1,
                             .email = "a@b.c",
                             .username = "a",
                             .webauthn_handle = std::string(32, 'h')},
                 .credentials = {}};
  EXPECT_FALSE(s->BeginRegistration(u).has_value());
}

TEST(ConfigTest, OriginsAreRequired) {
  auto s = Service::New({.rp_id = "example.com", .rp_display_name = "T", .rp_origins = {}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "webauthn config: error occurred validating the configuration: must provide at "
            "least one value to the 'RPOrigins' field");
}

TEST(OriginTest, Matching) {
  const std::vector<std::string> allowed = {"https://Example.com", "http://localhost:8080",
                                            "android:apk-key-hash:abc", "ftp://files.example.com"};
  struct Case {
    std::string origin;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"https://example.com:443", true},
      {"http://localhost:8080", true},
      {"http://LocalHost:8080", true},
      {"https://example.com:8443", false},
      {"http://example.com", false},
      {"https://sub.example.com", false},
      {"https://example.com.evil.net", false},
      {"http://localhost", false},
      {"http://localhost:80", false},
      {"android:apk-key-hash:abc", true},
      {"android:apk-key-hash:ABC", false},
      {"ftp://files.example.com", true},  // not http(s): exact text only
      {"", false},
      {"https://", false},
      {"https://example.com:x", false},
      {"https://user@example.com", false},
      {"https://evil.net@example.com", false},
      {"https://example.com/", false},
      {"https://example.com/login", false},
      {"https://example.com?x=1", false},
      {"https://example.com#top", false},
      {"http://localhost:8080/..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginAllowed(c.origin, allowed), c.ok) << c.origin;
  }
  // A default port on the configured side is dropped as well.
  EXPECT_TRUE(OriginAllowed("https://example.com", {"https://example.com:443"}));
  EXPECT_TRUE(OriginAllowed("http://[::1]:8080", {"http://[::1]:8080"}));
}

}  // namespace
}  // namespace authn
