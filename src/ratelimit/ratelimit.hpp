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
#include <string_view>
#include <vector>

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

// One tier of a tiered budget: its key (the lock-out under key + ":lock")
// and its limit; the window and the lock-outs are the Budget's.
struct Tier {
  std::string key;
  std::int64_t limit = 0;
};

// The outcome of SpendTiers: refused when retry_after is positive, then
// `tier` is the index of the tier that refused (the one locked longest) and
// lock_started says whether this attempt started its lock-out; otherwise
// member is the attempt's entry in every tier, for Release.
struct Spent {
  RetryAfter retry_after{0};
  std::string member;
  std::size_t tier = 0;
  bool lock_started = false;
};

// The network a client address belongs to for a per-network budget: an
// IPv4 address's /24 ("192.0.2.0/24"), an IPv6 address's /64
// ("2001:db8:1:2::/64"); any other text stands for itself.
std::string ClientNetwork(std::string_view ip);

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
  // Counts one attempt against every tier at once, or refuses it while any
  // tier is locked or when a tier's window is full (which starts that tier's
  // lock-out); one step in Redis.
  boost::asio::awaitable<util::Result<Spent>> SpendTiers(std::vector<Tier> tiers,
                                                         const Budget& budget) const;
  // Removes one entry added by Reserve or Spend (or by SpendTiers, per tier).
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
