/*
 * Computes steady-clock deadlines that saturate at the clock's limits instead of overflowing, and
 * suspends a coroutine until such a deadline on an asio steady_timer bound to its own executor.
 * The system clock object forwards to these free functions and is shared as one instance. Interval
 * keeps a fixed grid of deadlines from its start and advances from the scheduled tick, not from
 * when the tick was taken, so a consumer that falls behind gets the missed ticks back to back.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime {

static_assert(std::is_same_v<SteadyTime::duration, std::chrono::nanoseconds>,
              "the saturation below works in the clock's own unit");

SteadyTime deadline_after(SteadyTime now, std::chrono::nanoseconds duration) {
  using Duration = SteadyTime::duration;
  const Duration since_epoch = now.time_since_epoch();
  // Checked before adding, since the sum could wrap: with since_epoch at max minus 5ns and a 10ns
  // duration, the result is clamped to SteadyTime::max(). Duration::max() - duration cannot
  // overflow because duration is positive.
  if (duration > Duration::zero() && since_epoch > Duration::max() - duration) return SteadyTime::max();
  // The same for negative durations, clamped to SteadyTime::min(); min minus a negative duration
  // stays in range.
  if (duration < Duration::zero() && since_epoch < Duration::min() - duration) return SteadyTime::min();
  return now + duration;
}

Task<void> sleep_until(SteadyTime deadline) {
  // The timer uses the awaiting coroutine's executor, so the wake-up resumes there.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::nanoseconds duration) {
  co_await sleep_until(deadline_after(std::chrono::steady_clock::now(), duration));
}

namespace {

class SystemClock final : public Clock {
 public:
  Task<void> sleep_until(SteadyTime deadline) const override { return runtime::sleep_until(deadline); }
  Task<void> sleep_for(std::chrono::nanoseconds duration) const override {
    return runtime::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // A function-local static is built once with thread-safe initialisation, and every caller shares
  // it.
  static const std::shared_ptr<const Clock> clock = std::make_shared<const SystemClock>();
  return clock;
}

Interval::Interval(std::chrono::nanoseconds period, FirstTick first, std::shared_ptr<const Clock> clock)
    : period_(std::max(period, std::chrono::nanoseconds(1))), clock_(std::move(clock)) {
  const SteadyTime start = clock_->steady();
  // With FirstTick::Now the first tick returns at once; otherwise it comes one period after
  // construction.
  next_ = first == FirstTick::Now ? start : deadline_after(start, period_);
}

Task<SteadyTime> Interval::tick() {
  const SteadyTime scheduled = next_;
  // Already at or past the deadline, the sleep is skipped, so missed ticks return without
  // suspending.
  if (clock_->steady() < scheduled) co_await clock_->sleep_until(scheduled);
  // The grid, not the time of this tick: a late consumer gets the missed ticks
  // at once until it is back on time.
  next_ = deadline_after(scheduled, period_);
  co_return scheduled;
}

}  // namespace zyr::runtime
