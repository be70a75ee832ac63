#include "server/pipeline.hpp"

#include <gtest/gtest.h>

#include "server/helpers.hpp"
#include "support/run.hpp"

namespace {

using testsupport::Await;

http::Handler Ok() {
  return [](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    server::writeJSON(res, 200, R"({"ok":true})");
    co_return;
  };
}

http::Response Serve(const http::Handler& h, http::Request req) {
  http::Response res;
  Await([&]() -> boost::asio::awaitable<void> { co_await h(req, res); }());
  return res;
}

TEST(SecurityHeaders, AlwaysSetAndHSTSOnlyForHTTPS) {
  auto h = server::securityHeaders(Ok());
  http::Request req;
  req.method = "GET";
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
  auto h = server::csrfCheck({"https://Site.example"}, Ok());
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

TEST(ClientIP, Table) {
  struct Case {
    std::string xff;  // "-" = no header
    std::string remote;
    std::string want;
  } cases[] = {
      {"203.0.113.7, 10.0.0.1", "127.0.0.1:5000", "203.0.113.7"},
      {", 10.0.0.1", "127.0.0.1:5000", ""},
      {" spaced ", "127.0.0.1:5000", " spaced "},
      {"-", "127.0.0.1:5000", "127.0.0.1"},
      {"", "127.0.0.1:5000", "127.0.0.1"},
      {"-", "[::1]:8080", "::1"},
      {"-", "[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"-", "no-port", "no-port"},
      {"-", "::1", "::1"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.remote_addr = c.remote;
    if (c.xff != "-") req.headers.Add("X-Forwarded-For", c.xff);
    EXPECT_EQ(server::clientIP(req), c.want) << c.xff << " " << c.remote;
  }
}

TEST(AuditEvent, TakesAddressAndAgentFromTheRequest) {
  http::Request req;
  req.remote_addr = "192.0.2.1:1234";
  auto e = server::auditEvent(req, "login_finish", 0, false, "x");
  EXPECT_EQ(e.IP, "192.0.2.1");
  EXPECT_EQ(e.UserAgent, "");
  req.headers.Add("User-Agent", "first");
  req.headers.Add("User-Agent", "second");
  EXPECT_EQ(server::auditEvent(req, "t", 7, true, "").UserAgent, "first");
}

}  // namespace
