#pragma once
// A hand-driven monotonic clock for throttle tests: sleeping moves it forward to
// the deadline at once and records the deadline, so windows are checked exactly.

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/throttle.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core::testing {

struct FakeTime {
  // Far from the clock's epoch, so that "one second before" is representable.
  SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  std::vector<SteadyTime> sleeps;  // every deadline slept until, in order
  std::size_t clock_reads = 0;

  SteadyTime read() {
    ++clock_reads;
    return now;
  }
  void sleep_until(SteadyTime deadline) {
    sleeps.push_back(deadline);
    if (deadline > now) now = deadline;
  }
};

inline runtime::Task<void> fake_sleep(FakeTime* time, SteadyTime deadline) {
  time->sleep_until(deadline);
  co_return;
}

inline ThrottleSeams fake_seams(FakeTime& time) {
  return ThrottleSeams{
      .now = [&time] { return time.read(); },
      .sleep_until = [&time](SteadyTime deadline) { return fake_sleep(&time, deadline); },
  };
}

inline BlockingThrottleSeams fake_blocking_seams(FakeTime& time) {
  return BlockingThrottleSeams{
      .now = [&time] { return time.read(); },
      .sleep_for = [&time](std::chrono::nanoseconds left) { time.sleep_until(time.now + left); },
  };
}

}  // namespace zyr::core::testing
