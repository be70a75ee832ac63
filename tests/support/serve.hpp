// Runs one request through a handler on a test loop and returns the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "http/message.hpp"
#include "support/run.hpp"

namespace testsupport {

inline http::Response Serve(Loop& loop, const http::Handler& h, http::Request req) {
  return loop.Await(
      [](http::Handler h, http::Request req) -> boost::asio::awaitable<http::Response> {
        http::Response res;
        co_await h(req, res);
        co_return res;
      }(h, std::move(req)));
}

}  // namespace testsupport
