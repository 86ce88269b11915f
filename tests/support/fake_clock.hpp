#pragma once
// The one fake Clock of the tests: time moves only when the test or a sleep
// moves it. Every sleep (blocking or not) advances the steady and the wall
// time by its length at once, is recorded (deadline and length), and then
// runs the test's on_sleep action with its number, which may act on the
// world or throw to fail that sleep. From the sleep chosen with park_from on,
// an asynchronous sleep never completes: the task stays there until it is
// aborted. Safe to use from several threads.
//
// Its sleeps are coroutines of the runtime, so a test using it links zyr_runtime.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/runtime/runtime.hpp"
#include "util/time.hpp"

namespace zyr::testing {

class FakeClock final : public Clock {
 public:
  // Far from the steady clock's epoch, so that "one second before" is representable.
  static constexpr SteadyTime kSteadyStart = SteadyTime{} + std::chrono::hours(1);

  static std::shared_ptr<FakeClock> make() { return std::make_shared<FakeClock>(); }

  SteadyTime steady() const override {
    std::lock_guard lock(mutex_);
    ++steady_reads_;
    return steady_;
  }
  time::UtcTime wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void sleep_blocking_for(std::chrono::nanoseconds duration) const override { slept(duration); }
  runtime::Task<void> sleep_until(SteadyTime deadline) const override {
    if (slept(deadline - steady_now())) co_await runtime::sleep_until(SteadyTime::max());
  }
  runtime::Task<void> sleep_for(std::chrono::nanoseconds duration) const override {
    if (slept(duration)) co_await runtime::sleep_until(SteadyTime::max());
  }

  // The steady time without counting a read.
  SteadyTime steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void set_wall(time::UtcTime now) {
    std::lock_guard lock(mutex_);
    wall_ = now;
  }
  // Moves both clocks forward (or back, for a negative step).
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    steady_ += step;
    wall_ += step;
  }
  // Runs after the clock moved for each sleep, with the sleep's number from 1.
  void on_sleep(std::function<void(std::size_t)> action) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(action);
  }

  // Asynchronous sleep number `number` (from 1) and every later one park the
  // sleeping task until it is aborted; 0 parks none.
  void park_from(std::size_t number) {
    std::lock_guard lock(mutex_);
    park_from_ = number;
  }

  // The steady deadline of every sleep, in order (a sleep_for's is now + length).
  std::vector<SteadyTime> sleeps() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }
  // The length of every sleep, in order (a sleep_until's is deadline - now).
  std::vector<std::chrono::nanoseconds> sleep_lengths() const {
    std::lock_guard lock(mutex_);
    return lengths_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    deadlines_.clear();
    lengths_.clear();
  }
  std::size_t steady_reads() const {
    std::lock_guard lock(mutex_);
    return steady_reads_;
  }

 private:
  // Records the sleep and runs the action; true when the sleep is to park.
  bool slept(std::chrono::nanoseconds length) const {
    std::function<void(std::size_t)> action;
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      const SteadyTime deadline = runtime::deadline_after(steady_, length);
      deadlines_.push_back(deadline);
      lengths_.push_back(length);
      // Saturating, like the real timers: a sleep of the largest length ends
      // both clocks at their largest time.
      if (deadline > steady_) {
        const std::chrono::nanoseconds step = deadline - steady_;
        steady_ = deadline;
        const auto room = time::UtcTime::max() - wall_;
        wall_ = step < room ? wall_ + step : time::UtcTime::max();
      }
      action = on_sleep_;
      number = lengths_.size();
    }
    if (action) action(number);
    std::lock_guard lock(mutex_);
    return park_from_ != 0 && number >= park_from_;
  }

  mutable std::mutex mutex_;
  mutable SteadyTime steady_ = kSteadyStart;
  mutable time::UtcTime wall_{};
  mutable std::size_t steady_reads_ = 0;
  mutable std::vector<SteadyTime> deadlines_;
  mutable std::vector<std::chrono::nanoseconds> lengths_;
  std::function<void(std::size_t)> on_sleep_;
  std::size_t park_from_ = 0;
};

}  // namespace zyr::testing
