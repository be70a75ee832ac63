#include "server/pipeline.hpp"

#include <gtest/gtest.h>

#include "server/helpers.hpp"
#include "support/run.hpp"

namespace {

using testsupport::Await;

http::Handler Ok() {
  return [](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    server::WriteJSON(res, 200, R"({"ok":true})");
    co_return;
  };
}

http::Response Serve(const http::Handler& h, http::Request req) {
  http::Response res;
  Await([&]() -> boost::asio::awaitable<void> { co_await h(req, res); }());
  return res;
}

TEST(SecurityHeaders, AlwaysSetAndHSTSOnlyForHTTPS) {
  auto h = server::SecurityHeaders(Ok());
  http::Request req;
  req.method = "GET";
  req.remote_addr = "127.0.0.1:5000";  // a trusted proxy
  auto res = Serve(h, req);
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"),
            "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(res.headers.Get("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(res.headers.Has("Strict-Transport-Security"));
  req.headers.Add("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(Serve(h, req).headers.Get("Strict-Transport-Security"), "max-age=31536000");
  req.headers.Set("X-Forwarded-Proto", "https, http");
  EXPECT_FALSE(Serve(h, req).headers.Has("Strict-Transport-Security"));
}

TEST(CsrfCheck, OriginTable) {
  auto h = server::CsrfCheck({"https://Site.example"}, Ok());
  struct Case {
    std::string method;
    std::string origin;  // "-" = no header
    int status;
    std::string body;
  } cases[] = {
      {"POST", "https://site.example", 200, ""},
      {"POST", "HTTPS://SITE.EXAMPLE", 200, ""},
      {"POST", "https://site.example/", 403, "cross-origin request blocked\n"},
      {"POST", "https://site.example:443", 403, "cross-origin request blocked\n"},
      {"POST", "-", 403, "missing Origin header\n"},
      {"DELETE", "", 403, "missing Origin header\n"},
      {"PUT", "-", 403, "missing Origin header\n"},
      {"GET", "-", 200, ""},
      {"HEAD", "https://evil.example", 200, ""},
      {"OPTIONS", "-", 200, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    if (c.origin != "-") req.headers.Add("Origin", c.origin);
    auto res = Serve(h, req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.origin;
    if (!c.body.empty()) EXPECT_EQ(res.body, c.body);
  }
}

TEST(ResolveClient, ForwardingHeadersCountOnlyFromTrustedProxies) {
  auto trusted = util::AddrRanges::Parse({"127.0.0.0/8", "::1/128", "10.0.0.0/8"});
  ASSERT_TRUE(trusted) << trusted.error().text();
  const std::string huge(1 << 20, '1');
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> xff;  // one entry per header field
    std::string ip;
  } cases[] = {
      {"through the local proxy", "127.0.0.1:5000", {"203.0.113.7"}, "203.0.113.7"},
      {"through two trusted hops", "127.0.0.1:5000", {"203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
      {"forged entries left of the client",
       "127.0.0.1:5000",
       {"198.51.100.9, 203.0.113.7, 10.0.0.1"},
       "203.0.113.7"},
      {"entries over several fields",
       "127.0.0.1:5000",
       {"198.51.100.9", "203.0.113.7"},
       "203.0.113.7"},
      {"every entry trusted: left-most", "127.0.0.1:5000", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},
      {"blanks around entries", "127.0.0.1:5000", {" 203.0.113.7 ,10.0.0.1 "}, "203.0.113.7"},
      {"direct client forging", "198.51.100.1:4000", {"203.0.113.7"}, "198.51.100.1"},
      {"direct client, trusted-looking entry", "198.51.100.1:4000", {"127.0.0.1"}, "198.51.100.1"},
      {"not an address", "127.0.0.1:5000", {"evil.example"}, "127.0.0.1"},
      {"right-most not an address", "127.0.0.1:5000", {"203.0.113.7, x"}, "127.0.0.1"},
      {"address with a port", "127.0.0.1:5000", {"203.0.113.7:80"}, "127.0.0.1"},
      {"empty entry", "127.0.0.1:5000", {"203.0.113.7, "}, "127.0.0.1"},
      {"oversized entry", "127.0.0.1:5000", {huge}, "127.0.0.1"},
      {"no header", "127.0.0.1:5000", {}, "127.0.0.1"},
      {"IPv6 canonical form", "[::1]:8080", {"2001:DB8:0:0::1"}, "2001:db8::1"},
      {"IPv4-mapped entry", "[::1]:8080", {"::ffff:203.0.113.7"}, "203.0.113.7"},
      {"IPv6 peer", "[2001:db8::2]:1", {}, "2001:db8::2"},
      {"peer without a valid address", "no-port", {"203.0.113.7"}, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.remote_addr = c.peer;
    for (const auto& v : c.xff) req.headers.Add("X-Forwarded-For", v);
    EXPECT_EQ(server::ResolveClient(req, *trusted).ip, c.ip) << c.name;
  }

  // The scheme as a proxy reports it, only from a trusted one.
  http::Request req;
  req.headers.Add("X-Forwarded-Proto", "https");
  req.remote_addr = "127.0.0.1:5000";
  EXPECT_TRUE(server::ResolveClient(req, *trusted).https);
  req.remote_addr = "198.51.100.1:4000";
  EXPECT_FALSE(server::ResolveClient(req, *trusted).https);
}

TEST(ResolveClient, RangesParse) {
  for (const char* bad :
       {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "x", "10.0.0.0/-1", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(util::AddrRanges::Parse({bad})) << bad;
  }
  auto r = util::AddrRanges::Parse({"192.0.2.128/25", "2001:db8::/32", "198.51.100.7"});
  ASSERT_TRUE(r);
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {{"192.0.2.128", true},      {"192.0.2.255", true},       {"192.0.2.127", false},
               {"2001:db8:ffff::1", true}, {"2001:db9::", false},       {"198.51.100.7", true},
               {"198.51.100.8", false},    {"::ffff:192.0.2.200", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(r->Contains(*util::IPAddr::Parse(c.ip)), c.in) << c.ip;
  }
}

TEST(AuditEvent, TakesAddressAndAgentFromTheRequest) {
  http::Request req;
  req.remote_addr = "192.0.2.1:1234";
  auto e = server::AuditEvent(req, "login_finish", 0, false, "x");
  EXPECT_EQ(e.ip, "192.0.2.1");
  EXPECT_EQ(e.user_agent, "");
  req.headers.Add("User-Agent", "first");
  req.headers.Add("User-Agent", "second");
  EXPECT_EQ(server::AuditEvent(req, "t", 7, true, "").user_agent, "first");
}

TEST(user_agent, KeptUpToTheLimitAtACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::string ua;
    std::string want;
  } cases[] = {
      {"short", "Mozilla/5.0", "Mozilla/5.0"},
      {"exactly the limit", std::string(512, 'a'), std::string(512, 'a')},
      {"one MiB", std::string(1 << 20, 'a'), std::string(512, 'a')},
      {"character across the limit", std::string(511, 'a') + euro + "tail", std::string(511, 'a')},
      {"character ending at the limit", std::string(509, 'a') + euro + "tail",
       std::string(509, 'a') + euro},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.headers.Add("User-Agent", c.ua);
    EXPECT_EQ(server::UserAgent(req), c.want) << c.name;
    EXPECT_EQ(server::AuditEvent(req, "t", 0, true, "").user_agent, c.want) << c.name;
  }
}

}  // namespace
