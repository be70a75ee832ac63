// Spacing of reconnection attempts after failures.
#pragma once

#include <chrono>

namespace util {

// The wait before the next attempt after `failures` failures in a row:
// doubling from first up to cap, drawn at random from the upper half of that
// step so that processes restarted together do not reconnect in step.
std::chrono::milliseconds Backoff(int failures, std::chrono::milliseconds first,
                                  std::chrono::milliseconds cap);

}  // namespace util
