/*
 * Wraps a handler in layers, each a coroutine that runs its own code around one co_await of the
 * next handler. SecurityHeaders writes before the inner call, CsrfCheck may answer by itself and
 * never reach it, and MaxBodySize acts once it has returned.
 */
#include "server/pipeline.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "server/helpers.hpp"
#include "util/strings.hpp"

namespace server {

http::Handler SecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& req,
                                  http::Response& res) -> boost::asio::awaitable<void> {
    if (IsHTTPS(req)) res.headers.Set("Strict-Transport-Security", "max-age=31536000");
    // Set before next runs, so a refusal from an inner layer carries these headers too, and a page
    // can still set its own policy.
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    res.headers.Set("X-Frame-Options", "DENY");
    res.headers.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    res.headers.Set("Cross-Origin-Opener-Policy", "same-origin");
    res.headers.Set("Cache-Control", "no-store");
    co_await next(req, res);
  };
}

http::Handler CsrfCheck(const std::vector<std::string>& allowed, http::Handler next) {
  auto origins = std::make_shared<const std::unordered_set<std::string>>([&] {
    std::unordered_set<std::string> set;
    for (const auto& o : allowed) set.insert(util::ToLowerASCII(o));
    return set;
  }());
  return [origins, next = std::move(next)](http::Request& req,
                                           http::Response& res) -> boost::asio::awaitable<void> {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
      std::string origin = util::ToLowerASCII(req.headers.Get("Origin"));
      if (origin.empty()) {
        WriteError(res, 403, "missing Origin header");
        co_return;
      }
      // The whole origin must match, so a configured host with another port is refused, as is the
      // browser's "null" unless configured.
      if (!origins->contains(origin)) {
        WriteError(res, 403, "cross-origin request blocked");
        co_return;
      }
    }
    co_await next(req, res);
  };
}

http::Handler MaxBodySize(http::Handler next) {
  return [next = std::move(next)](http::Request& req,
                                  http::Response& res) -> boost::asio::awaitable<void> {
    co_await next(req, res);
    // Bytes left over from a cut body could otherwise be read as the next request on this
    // connection.
    if (req.body_too_large) res.close = true;
  };
}

}  // namespace server
