#include "redis/breaker.hpp"

#include <algorithm>

#include "util/backoff.hpp"

namespace redis {
namespace {

// Back-off after a refused or lost link: a restarting server is back soon.
constexpr std::chrono::milliseconds kBackoffFirst{100};
// After a time-out: a hung server is rarely back within a second.
constexpr std::chrono::milliseconds kTimeoutBackoffFirst{1000};
constexpr std::chrono::milliseconds kBackoffCap{5000};

}  // namespace

Breaker::Verdict Breaker::Admit(Clock::time_point now) {
  if (failures_ == 0) return Verdict::kPass;
  if (probing_ || now < retry_at_) return Verdict::kRefuse;
  probing_ = true;
  open_until_.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed);
  return Verdict::kProbe;
}

void Breaker::Failed(const util::Error& why, bool timeout, Clock::time_point now) {
  ++failures_;
  probing_ = false;
  retry_at_ =
      now + util::Backoff(failures_, timeout ? kTimeoutBackoffFirst : kBackoffFirst, kBackoffCap);
  open_until_.store(retry_at_.time_since_epoch().count(), std::memory_order_relaxed);
  why_ = why;
}

void Breaker::Succeeded() {
  if (failures_ == 0) return;
  failures_ = 0;
  probing_ = false;
  open_until_.store(0, std::memory_order_relaxed);
}

}  // namespace redis
