/*
 * Default clock members, forwarding to std::chrono::steady_clock, time::now_utc and
 * std::this_thread::sleep_for.
 */
#include "util/clock.hpp"

#include <thread>

namespace zyr {

SteadyTime Clock::steady() const {
  return std::chrono::steady_clock::now();
}

time::UtcTime Clock::wall() const {
  return time::now_utc();
}

void Clock::sleep_blocking_for(std::chrono::nanoseconds duration) const {
  std::this_thread::sleep_for(duration);
}

}  // namespace zyr
