/*
 * Checks the windowed byte throttle in its two forms, the coroutine Throttle and BlockingThrottle
 * state paced by throttle_blocking, against the same rules through one Form interface. A
 * parameterised fixture builds either form on a FakeClock whose sleeps are recorded. Each test
 * then reads the exact deadlines slept until, the window start and the byte count. The rules cover
 * one-second windows from their start, waiting when a request would overflow a non-empty window,
 * new windows after an idle pause, and the unlimited and zero rates.
 */
#include "core/throttle.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core {
namespace {

using namespace std::chrono_literals;
using zyr::testing::FakeClock;

// The two forms behind one shape, so every windowing rule is checked on both.
class Form {
 public:
  virtual ~Form() = default;
  virtual void acquire(std::uint64_t n) = 0;
  virtual std::uint64_t count() const = 0;
  virtual SteadyTime window_start() const = 0;
};

class AsyncForm final : public Form {
 public:
  AsyncForm(std::uint64_t rate, std::shared_ptr<const Clock> clock) : throttle_(rate, std::move(clock)) {}
  // block_on drives the async acquire to completion on this form's own one-thread runtime, so both
  // forms look synchronous to the tests.
  void acquire(std::uint64_t n) override { runtime_.block_on(throttle_.acquire(n)); }
  std::uint64_t count() const override { return throttle_.bytes_in_window(); }
  SteadyTime window_start() const override { return throttle_.window_start(); }

 private:
  // runtime_ is declared before throttle_, so it is built first and destroyed last.
  runtime::Runtime runtime_{1};
  Throttle throttle_;
};

class BlockingForm final : public Form {
 public:
  BlockingForm(std::uint64_t rate, std::shared_ptr<const Clock> clock) : state_(rate, std::move(clock)) {}
  void acquire(std::uint64_t n) override { throttle_blocking(state_, n); }
  std::uint64_t count() const override { return state_.bytes_in_window; }
  SteadyTime window_start() const override { return state_.window_start; }

 private:
  BlockingThrottle state_;
};

enum class Kind { Async, Blocking };

class ThrottleForms : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Form> make(std::uint64_t rate) {
    if (GetParam() == Kind::Async) return std::make_unique<AsyncForm>(rate, clock);
    return std::make_unique<BlockingForm>(rate, clock);
  }

  std::shared_ptr<FakeClock> clock = FakeClock::make();
  // t0 is read once, after clock is set up and before any form is built; every expected deadline
  // is measured from it.
  const SteadyTime t0 = clock->steady_now();
};

TEST_P(ThrottleForms, The123rdRequestOf8192BytesWaitsForTheNextWindow) {
  auto form = make(1'000'000);
  // Here 122 × 8192 = 999,424 bytes fit under 1,000,000. The 123rd request would make 1,007,616,
  // so it sleeps to t0+1s and opens the new window with only its own 8192 bytes.
  for (int i = 0; i < 122; ++i) form->acquire(8192);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(form->count(), 999'424u);

  form->acquire(8192);
  EXPECT_EQ(clock->sleeps(), std::vector<SteadyTime>{t0 + 1s});
  EXPECT_EQ(form->window_start(), t0 + 1s);
  EXPECT_EQ(form->count(), 8192u);
}

TEST_P(ThrottleForms, ARequestThatFillsTheWindowExactlyIsAdmitted) {
  auto form = make(1000);
  form->acquire(600);
  // 600 + 400 reaches the rate exactly and is admitted, so the limit is inclusive; one byte more
  // waits for the next window.
  form->acquire(400);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(form->count(), 1000u);

  form->acquire(1);
  EXPECT_EQ(clock->sleeps(), std::vector<SteadyTime>{t0 + 1s});
  EXPECT_EQ(form->count(), 1u);
}

TEST_P(ThrottleForms, AfterAnIdlePauseTheNextRequestOpensAWindowAtItsOwnTime) {
  auto form = make(1000);
  form->acquire(100);
  // Two idle seconds pass, so the first window has expired well before the next request.
  clock->advance(2s);
  form->acquire(100);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(form->window_start(), t0 + 2s);
  EXPECT_EQ(form->count(), 100u);

  // The new window is counted from the request, not from the old start plus one second.
  form->acquire(900);
  form->acquire(1);
  // 100 + 900 fills the window opened at t0+2s, so the next byte waits until that start plus one
  // second.
  EXPECT_EQ(clock->sleeps(), std::vector<SteadyTime>{t0 + 3s});
}

TEST_P(ThrottleForms, TheFirstWindowCountsFromConstruction) {
  auto form = make(1000);
  // Advancing 500ms before the first request does not move the window; it was opened at
  // construction, so overflowing it waits only until t0+1s.
  clock->advance(500ms);
  form->acquire(1000);
  EXPECT_EQ(form->window_start(), t0);
  form->acquire(1);
  EXPECT_EQ(clock->sleeps(), std::vector<SteadyTime>{t0 + 1s});
}

TEST_P(ThrottleForms, UnlimitedNeverWaitsAndKeepsCounting) {
  auto form = make(kUnlimitedBytesPerSecond);
  // Unlimited skips the clock, so no reads are made after construction. The count still grows by
  // every request, here 2 × 2^62 + 8192, which fits in 64 bits.
  const std::size_t reads_after_construction = clock->steady_reads();
  const std::uint64_t huge = std::uint64_t{1} << 62;
  form->acquire(huge);
  form->acquire(huge);
  form->acquire(8192);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(form->count(), 2 * huge + 8192);
  EXPECT_EQ(clock->steady_reads(), reads_after_construction);
}

TEST_P(ThrottleForms, AnOversizeRequestWaitsForABusyWindowThenHasAFreshOneToItself) {
  auto form = make(1000);
  form->acquire(100);
  // The 100 bytes already counted make the 5000-byte request wait for t0+1s. There it opens a
  // fresh window holding only its own 5000 bytes, above the rate.
  form->acquire(5000);
  EXPECT_EQ(clock->sleeps(), std::vector<SteadyTime>{t0 + 1s});
  EXPECT_EQ(form->window_start(), t0 + 1s);
  EXPECT_EQ(form->count(), 5000u);

  // Nothing else fits into that window.
  form->acquire(1);
  EXPECT_EQ(clock->sleeps(), (std::vector<SteadyTime>{t0 + 1s, t0 + 2s}));
  EXPECT_EQ(form->window_start(), t0 + 2s);
  EXPECT_EQ(form->count(), 1u);
}

TEST_P(ThrottleForms, AnOversizeRequestOnAnEmptyWindowIsAdmittedAtOnce) {
  auto form = make(1000);
  clock->advance(300ms);
  // An empty window admits a request of any size at once, and the window is reopened at the
  // request's own time, t0+300ms, not kept at t0.
  form->acquire(5000);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(form->window_start(), t0 + 300ms);
  EXPECT_EQ(form->count(), 5000u);
}

TEST_P(ThrottleForms, RateZeroAdmitsOneNonEmptyRequestPerWindow) {
  auto form = make(0);
  // At rate 0 a zero-byte request passes, and the first 10 bytes are admitted into the empty
  // window. Each later non-empty request waits for a new window, first at t0+1s and then at t0+2s,
  // and the count holds only the last 10.
  form->acquire(0);
  form->acquire(10);
  EXPECT_TRUE(clock->sleeps().empty());
  form->acquire(10);
  form->acquire(10);
  EXPECT_EQ(clock->sleeps(), (std::vector<SteadyTime>{t0 + 1s, t0 + 2s}));
  EXPECT_EQ(form->count(), 10u);
}

INSTANTIATE_TEST_SUITE_P(BothForms, ThrottleForms, ::testing::Values(Kind::Async, Kind::Blocking),
                         [](const auto& info) {
                           // Gives each instance a readable name suffix instead of a numeric
                           // index.
                           return std::string(info.param == Kind::Async ? "Async" : "Blocking");
                         });

// A body on the blocking pool paces itself at the rate of the Throttle it was
// lent, with a window of its own: what it counts is not the Throttle's.
TEST(Throttle, ABlockingBodyPacesAtTheRateOfTheThrottleItWasLent) {
  const auto clock = FakeClock::make();
  const SteadyTime t0 = clock->steady_now();
  Throttle lent(1000, clock);
  // Only the rate is taken from lent; body keeps its own window and count and paces against those.
  BlockingThrottle body(lent.bytes_per_second(), clock);
  throttle_blocking(body, 1000);
  EXPECT_TRUE(clock->sleeps().empty());
  throttle_blocking(body, 1);
  EXPECT_EQ(clock->sleeps(), std::vector<SteadyTime>{t0 + 1s});
  // body's bytes and sleep leave lent's window untouched, with zero bytes and its original start.
  EXPECT_EQ(lent.bytes_in_window(), 0u);
  EXPECT_EQ(lent.window_start(), t0);
}

}  // namespace
}  // namespace zyr::core
