/*
 * Computes a randomised, doubling delay.
 */
#include "util/backoff.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

namespace util {

std::chrono::milliseconds Backoff(int failures, std::chrono::milliseconds first,
                                  std::chrono::milliseconds cap) {
  auto d = first;
  // Doubling stops at the cap, which bounds d: with first 100 and cap 1000, five failures reach
  // 1600, cut to 1000.
  for (int i = 1; i < failures && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> half(d.count() / 2, d.count());
  return std::chrono::milliseconds(half(rng));
}

}  // namespace util
