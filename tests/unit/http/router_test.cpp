/*
 * Runs request lines through the real parser and a Router, then checks the status, body, Allow and
 * Location of the reply. Handlers made by Named write their own name as the body, so the body
 * shows which route was chosen. The remaining tests cover a router with no catch-all and the
 * patterns that Handle refuses.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>

#include "http/wire.hpp"

namespace http {
namespace {

// The lambda captures the name by value, because the handler runs after this function has
// returned.
Handler Named(std::string name) {
  return [name](Request&, Response& res) -> boost::asio::awaitable<void> {
    res.body = name;
    co_return;
  };
}

// Parses a request line the way the server does and runs it through the router.
Response Route(const Router& router, const std::string& method, const std::string& target) {
  Request req;
  // HTTP/1.1 requests without a Host header are refused by the parser, so one is added here.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: example\r\n\r\n";
  auto parsed = wire::ParseBuffered(raw, req, 1 << 20, 1 << 20);
  EXPECT_EQ(parsed.kind, wire::ParseResult::kComplete) << raw;
  Response res;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, router.Serve(req, res), boost::asio::detached);
  // run() returns once the coroutine has no work left, so res is filled before it is returned, and
  // req and res outlive the coroutine that refers to them.
  ctx.run();
  return res;
}

// "GET /" matches any path no other GET route takes, "/static/" matches everything below it, and
// "/any" has no method and accepts them all. A GET route also answers HEAD unless a HEAD route
// exists for the path, which is why /head-only has both.
Router SiteLikeRouter() {
  Router r;
  r.Handle("GET /healthz", Named("healthz"));
  r.Handle("GET /", Named("index"));
  r.Handle("POST /auth/login", Named("login"));
  r.Handle("HEAD /head-only", Named("head-only"));
  r.Handle("GET /head-only", Named("get-head-only"));
  r.Handle("/any", Named("any"));
  r.Handle("GET /static/", Named("static"));
  return r;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;      // expected body, or nullptr to skip
  const char* allow;     // expected Allow, or nullptr for none
  const char* location;  // expected Location, or nullptr for none
};

TEST(Router, Table) {
  const Router router = SiteLikeRouter();
  const Case cases[] = {
      {"GET", "/healthz", 200, "healthz", nullptr, nullptr},
      {"HEAD", "/healthz", 200, "healthz", nullptr, nullptr},
      {"GET", "/nothing/here", 200, "index", nullptr, nullptr},
      {"HEAD", "/nothing", 200, "index", nullptr, nullptr},
      {"GET", "/auth/login", 200, "index", nullptr, nullptr},
      {"POST", "/auth/login", 200, "login", nullptr, nullptr},
      {"HEAD", "/head-only", 200, "head-only", nullptr, nullptr},
      {"DELETE", "/any", 200, "any", nullptr, nullptr},
      {"GET", "/static/a/b.js", 200, "static", nullptr, nullptr},
      {"GET", "/static", 200, "index", nullptr, nullptr},
      {"GET", "/healthz/", 200, "index", nullptr, nullptr},
      {"GET", "/%2e%2e/x", 200, "index", nullptr, nullptr},
      // Method not allowed: the methods of every route matching the path.
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD", nullptr},
      {"POST", "/nothing", 405, "Method Not Allowed\n", "GET, HEAD", nullptr},
      {"OPTIONS", "/", 405, "Method Not Allowed\n", "GET, HEAD", nullptr},
      {"PUT", "/auth/login", 405, "Method Not Allowed\n", "GET, HEAD, POST", nullptr},
      {"POST", "/static/x", 405, "Method Not Allowed\n", "GET, HEAD", nullptr},
      // Non-canonical paths: 301 to the cleaned path, query kept.
      {"GET", "/a/../healthz?x=1&y", 301,
       "<a href=\"/healthz?x=1&amp;y\">Moved Permanently</a>.\n\n", nullptr, "/healthz?x=1&y"},
      {"GET", "//healthz", 301, nullptr, nullptr, "/healthz"},
      {"GET", "/a/./b/", 301, nullptr, nullptr, "/a/b/"},
      {"GET", "/..", 301, nullptr, nullptr, "/"},
      {"GET", "http://example/x//y?q", 301, nullptr, nullptr, "/x/y?q"},
      {"POST", "/auth//login", 301, "", nullptr, "/auth/login"},
  };
  // For PUT /auth/login both "GET /" and "POST /auth/login" match the path, so Allow is "GET,
  // HEAD, POST". GET on the same path is no error: it falls to the index route.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response res = Route(router, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
    // Get returns an empty string for a missing header, so a null expectation is compared as "".
    EXPECT_EQ(res.headers.Get("Allow"), c.allow ? c.allow : "");
    EXPECT_EQ(res.headers.Get("Location"), c.location ? c.location : "");
  }
}

TEST(Router, NotFoundWithoutCatchAll) {
  Router r;
  r.Handle("GET /x", Named("x"));
  Response res = Route(r, "GET", "/y");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, RejectsBadPatterns) {
  Router r;
  r.Handle("GET /x", Named("x"));
  // The same method and path may be registered once; the POST route at the end shows that another
  // method on that path is accepted.
  EXPECT_THROW(r.Handle("GET /x", Named("again")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET x", Named("x")), std::invalid_argument);
  // Requests with such a path are redirected to the cleaned form, so a route under this pattern
  // could not be reached.
  EXPECT_THROW(r.Handle("GET /a/../b", Named("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("G(T /y", Named("x")), std::invalid_argument);
  EXPECT_NO_THROW(r.Handle("POST /x", Named("x")));
}

}  // namespace
}  // namespace http
