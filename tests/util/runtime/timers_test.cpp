/*
 * Checks the runtime's timing helpers: deadline_after clamps now plus a duration to the SteadyTime
 * range, sleeps with past or near deadlines still finish, and Interval hands out ticks on a grid
 * of period steps from its start. Each Interval step advances a FakeClock by hand, clears its
 * record of sleeps, awaits one tick through Runtime::block_on, then checks the tick's offset and
 * whether it slept.
 */
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::runtime {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const SteadyTime kEpoch{};

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  struct Case {
    const char* name;
    SteadyTime now;
    nanoseconds duration;
    SteadyTime expected;
  };
  // At the edges the sum is clamped: ten seconds plus nanoseconds::max(), or max() minus 1ns plus
  // 2ns, would pass SteadyTime::max() and so give max() itself, while plus 1ns lands on it
  // exactly; the negative edge cases clamp to SteadyTime::min() the same way.
  const std::vector<Case> cases = {
      {"plain addition", kEpoch + 10s, 5s, kEpoch + 15s},
      {"negative duration", kEpoch + 10s, -3s, kEpoch + 7s},
      {"zero", kEpoch + 10s, 0s, kEpoch + 10s},
      {"largest duration", kEpoch + 10s, nanoseconds::max(), SteadyTime::max()},
      {"one past the end", SteadyTime::max() - 1ns, 2ns, SteadyTime::max()},
      {"exactly the end", SteadyTime::max() - 1ns, 1ns, SteadyTime::max()},
      {"smallest duration", kEpoch - 10s, nanoseconds::min(), SteadyTime::min()},
      {"one before the start", SteadyTime::min() + 1ns, -2ns, SteadyTime::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadline_after(c.now, c.duration), c.expected);
  }
}

// A sleep whose deadline is behind, zero away or at SteadyTime::min() must still resume; getting
// true back shows the coroutine ran to its end.
TEST(Sleep, PastAndNearDeadlinesComplete) {
  Runtime runtime(2);
  const bool done = runtime.block_on([]() -> Task<bool> {
    co_await sleep_for(-1s);
    co_await sleep_for(0s);
    co_await sleep_until(SteadyTime::min());
    co_await sleep_for(1ms);
    co_return true;
  }());
  EXPECT_TRUE(done);
}

using zyr::testing::FakeClock;

TEST(Interval, TicksOnItsGridAndCatchesUpAfterALateConsumer) {
  struct Step {
    nanoseconds work_before;  // how late the consumer calls tick
    nanoseconds tick_at;      // the expected tick, from the start
    bool sleeps;              // whether the tick had to wait
  };
  struct Case {
    const char* name;
    Interval::FirstTick first;
    std::vector<Step> steps;
  };
  // Ticks stay on multiples of 10s from the start however late tick is called, and none are
  // skipped: in the 35s case the clock stands at 35s, so the ticks at 10s, 20s and 30s return at
  // once and only 40s needs a sleep.
  const std::vector<Case> cases = {
      {"first tick now", Interval::FirstTick::Now, {{0s, 0s, false}, {0s, 10s, true}, {0s, 20s, true}}},
      {"first tick after a period", Interval::FirstTick::AfterPeriod, {{0s, 10s, true}, {0s, 20s, true}}},
      {"consumer a little late stays on the grid",
       Interval::FirstTick::Now,
       {{0s, 0s, false}, {4s, 10s, true}, {13s, 20s, false}, {0s, 30s, true}}},
      {"missed ticks fire at once until caught up",
       Interval::FirstTick::Now,
       {{0s, 0s, false},
        {35s, 10s, false},
        {0s, 20s, false},
        {0s, 30s, false},
        {0s, 40s, true},
        {0s, 50s, true}}},
      {"catching up after the first tick",
       Interval::FirstTick::AfterPeriod,
       {{25s, 10s, false}, {0s, 20s, false}, {0s, 30s, true}}},
  };
  Runtime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = FakeClock::make();
    const SteadyTime start = clock->steady_now();
    Interval interval(10s, c.first, clock);
    for (const auto& step : c.steps) {
      clock->advance(step.work_before);
      // Cleared before each tick so the sleeps read back belong to this tick alone.
      clock->clear_sleeps();
      const SteadyTime tick = runtime.block_on(interval.tick());
      const std::vector<SteadyTime> sleeps = clock->sleeps();
      EXPECT_EQ(tick - start, step.tick_at);
      EXPECT_EQ(!sleeps.empty(), step.sleeps);
      // A tick that waits must sleep once, until the grid point it returns.
      if (step.sleeps) {
        ASSERT_EQ(sleeps.size(), 1u);
        EXPECT_EQ(sleeps.front(), tick);
      }
    }
  }
}

TEST(Interval, NonPositivePeriodCountsAsOneNanosecond) {
  Interval interval(0s, Interval::FirstTick::AfterPeriod, FakeClock::make());
  EXPECT_EQ(interval.period(), 1ns);
}

// Real waits vary in length, but the returned ticks are grid points, so their offsets from the
// first come out exactly 0, 1 and 2 ms.
TEST(Interval, RealClockReturnsGridPoints) {
  Runtime runtime(2);
  const std::vector<nanoseconds> offsets = runtime.block_on([]() -> Task<std::vector<nanoseconds>> {
    Interval interval(1ms, Interval::FirstTick::Now);
    std::vector<SteadyTime> ticks;
    for (int i = 0; i < 3; ++i) ticks.push_back(co_await interval.tick());
    std::vector<nanoseconds> offsets;
    for (const auto tick : ticks) offsets.push_back(tick - ticks.front());
    co_return offsets;
  }());
  EXPECT_EQ(offsets, (std::vector<nanoseconds>{0ms, 1ms, 2ms}));
}

}  // namespace
}  // namespace zyr::runtime
