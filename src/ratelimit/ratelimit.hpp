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

// An attempt counted before it is judged: refused when retry_after is
// positive; otherwise member is its entry, for Release when it succeeds.
struct Reservation {
  RetryAfter retry_after{0};
  std::string member;
};

// A per-subject failure budget: limit attempts per window, then a lock-out of
// one window that doubles on each repeat up to max_lock; a lock-out is
// remembered for `memory` after it ends.
struct Budget {
  std::int64_t limit = 0;
  std::chrono::milliseconds window{0};
  std::chrono::milliseconds max_lock{0};
  std::chrono::milliseconds memory{0};
};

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
  // As Allow, and returns the recorded entry so that an attempt that turns
  // out well can be taken back with Release: checking and recording in one
  // step leaves no room for concurrent attempts between them.
  boost::asio::awaitable<util::Result<Reservation>> Reserve(std::string key, std::int64_t limit,
                                                            std::chrono::milliseconds window) const;
  // Counts one attempt against the budget kept under key (the lock-out under
  // key + ":lock"), or refuses it while the budget is spent.
  boost::asio::awaitable<util::Result<Reservation>> Spend(std::string key,
                                                          const Budget& budget) const;
  // Removes one entry added by Reserve or Spend.
  boost::asio::awaitable<util::Result<void>> Release(std::string key, std::string member) const;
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
util::Result<RetryAfter> ParseRetryAfter(const redis::Reply& reply);

}  // namespace ratelimit
