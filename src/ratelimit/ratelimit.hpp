// Sliding-window rate limits kept in Redis sorted sets, so that every gateway
// process sharing one Redis shares the counts. Each operation is one Lua
// script, atomic in Redis.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace logging {
class Logger;
}
namespace redis {
class Client;
struct Reply;
}  // namespace redis

namespace ratelimit {

// Zero: allowed. Positive: refused, retry after that many whole seconds.
using RetryAfter = std::chrono::seconds;

// The key of a request; "" means the request is not limited.
using KeyFunc = std::function<std::string(const http::Request&)>;

class Limiter {
 public:
  explicit Limiter(std::shared_ptr<redis::Client> rdb);

  // Records the request unless the window already holds limit entries.
  boost::asio::awaitable<util::Result<RetryAfter>> Allow(std::string key, std::int64_t limit,
                                                         std::chrono::milliseconds window) const;
  // As Allow, but an allowed call records nothing.
  boost::asio::awaitable<util::Result<RetryAfter>> Check(std::string key, std::int64_t limit,
                                                         std::chrono::milliseconds window) const;
  // Adds one entry unconditionally.
  boost::asio::awaitable<util::Result<void>> Record(std::string key,
                                                    std::chrono::milliseconds window) const;

  // Wraps a handler: refused requests get the 429 reply; Redis failures let
  // the request through with a WARN record.
  http::Middleware Middleware(KeyFunc key_fn, std::int64_t limit, std::chrono::milliseconds window,
                              std::shared_ptr<logging::Logger> log) const;

  // Test seam: the wall clock that scores entries.
  std::function<util::Time()> now = [] { return util::Clock::now(); };

 private:
  std::shared_ptr<redis::Client> rdb_;
};

inline std::shared_ptr<Limiter> New(std::shared_ptr<redis::Client> rdb) {
  return std::make_shared<Limiter>(std::move(rdb));
}

// 429 "rate limited" with Retry-After in whole seconds.
void RespondLimited(http::Response& res, RetryAfter retry_after);

// The script's reply: "OK" is zero, a decimal integer is that many seconds.
util::Result<RetryAfter> parseRetryAfter(const redis::Reply& reply);

}  // namespace ratelimit
