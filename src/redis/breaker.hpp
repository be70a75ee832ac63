// The client's circuit breaker (internal), shared by its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "util/error.hpp"

namespace redis {

// After a link fails the breaker opens: commands fail at once with the
// failure's reason until a back-off passes, which grows with each failure in
// a row. Then one command goes through as the probe while the others keep
// failing fast; the server's answer closes the breaker, another failure opens
// it again for longer. So a server that hangs costs one command time-out per
// back-off period, not one per request or per connection.
//
// Every member except open() runs on the connections' loop.
class Breaker {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { kPass, kProbe, kRefuse };

  Verdict Admit(Clock::time_point now);
  // A link failed; timeout: the server stopped answering (opens for longer).
  void Failed(const util::Error& why, bool timeout, Clock::time_point now);
  // The server answered.
  void Succeeded();
  // The reason refused commands fail with.
  const util::Error& why() const { return *why_; }
  // Commands would fail fast now. Any thread.
  bool open(Clock::time_point now) const {
    return now.time_since_epoch().count() < open_until_.load(std::memory_order_relaxed);
  }

 private:
  int failures_ = 0;  // failures in a row
  bool probing_ = false;
  Clock::time_point retry_at_{};
  std::optional<util::Error> why_;
  // retry_at_ while open, the far future while a probe is out; 0 when closed.
  std::atomic<Clock::rep> open_until_{0};
};

}  // namespace redis
