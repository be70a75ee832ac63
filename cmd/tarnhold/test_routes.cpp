/*
 * Wraps a handler so that one path is answered here after a timed wait, while every other request
 * passes through to the wrapped handler unchanged.
 */
#include "test_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

namespace tarnhold {

http::Handler WithTestRoutes(http::Handler next) {
  return [next = std::move(next)](http::Request& req,
                                  http::Response& res) -> boost::asio::awaitable<void> {
    if (req.path != "/test/slow") {
      co_await next(req, res);
      co_return;
    }
    long ms = 0;
    // Without a leading "ms=" the delay stays 0; "ms=250" waits 250 milliseconds.
    if (req.raw_query.rfind("ms=", 0) == 0) ms = std::stol(req.raw_query.substr(3));
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::milliseconds(ms));
    // The wait suspends this coroutine and leaves the thread free for other work.
    co_await t.async_wait(boost::asio::use_awaitable);
    res.status = 200;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "slow done\n";
  };
}

}  // namespace tarnhold
