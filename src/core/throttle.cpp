#include "core/throttle.hpp"

#include <utility>

namespace zyr::core {
namespace {

constexpr std::chrono::seconds kWindow{1};

// A window is over once it is one whole second old; a clock that reads earlier
// than the window's start counts as age zero.
bool window_over(SteadyTime window_start, SteadyTime now) {
  return now >= window_start && now - window_start >= kWindow;
}

// Room for `n` more bytes; `n` is at most `rate`, so the subtraction is exact
// even when the count already exceeds the rate (after a request admitted alone).
bool fits(std::uint64_t counted, std::uint64_t n, std::uint64_t rate) {
  return counted <= rate - n;
}

}  // namespace

Throttle::Throttle(std::uint64_t bytes_per_second, std::shared_ptr<const Clock> clock)
    : bytes_per_second_(bytes_per_second), clock_(std::move(clock)), window_start_(clock_->steady()) {}

SteadyTime Throttle::window_start() const {
  std::lock_guard lock(mutex_);
  return window_start_;
}

runtime::Task<void> Throttle::acquire(std::uint64_t n) {
  if (bytes_per_second_ == kUnlimitedBytesPerSecond) {
    bytes_in_window_.fetch_add(n, std::memory_order_relaxed);
    co_return;
  }
  if (n > bytes_per_second_) {
    co_await acquire_alone(n);
    co_return;
  }
  for (;;) {
    const SteadyTime now = clock_->steady();
    bool wait = false;
    SteadyTime deadline;
    {
      std::lock_guard lock(mutex_);
      wait = !window_over(window_start_, now) && !fits(bytes_in_window_.load(), n, bytes_per_second_);
      deadline = window_start_ + kWindow;
    }
    if (wait) co_await clock_->sleep_until(deadline);
    const SteadyTime after = clock_->steady();
    {
      std::lock_guard lock(mutex_);
      if (window_over(window_start_, after)) {
        window_start_ = after;
        bytes_in_window_.store(0);
      }
    }
    // Checked and counted outside the lock: see the class comment.
    if (fits(bytes_in_window_.load(), n, bytes_per_second_)) {
      bytes_in_window_.fetch_add(n);
      co_return;
    }
  }
}

runtime::Task<void> Throttle::acquire_alone(std::uint64_t n) {
  for (;;) {
    const SteadyTime now = clock_->steady();
    bool admitted = false;
    SteadyTime deadline;
    {
      std::lock_guard lock(mutex_);
      if (window_over(window_start_, now) || bytes_in_window_.load() == 0) {
        window_start_ = now;
        bytes_in_window_.store(n);
        admitted = true;
      }
      deadline = window_start_ + kWindow;
    }
    if (admitted) co_return;
    co_await clock_->sleep_until(deadline);
  }
}

BlockingThrottle::BlockingThrottle(std::uint64_t rate, std::shared_ptr<const Clock> clock)
    : bytes_per_second(rate), window_start(clock->steady()), clock(std::move(clock)) {}

void throttle_blocking(BlockingThrottle& state, std::uint64_t n) {
  if (state.bytes_per_second == kUnlimitedBytesPerSecond) {
    state.bytes_in_window += n;
    return;
  }
  for (;;) {
    const SteadyTime now = state.clock->steady();
    if (window_over(state.window_start, now)) {
      state.window_start = now;
      state.bytes_in_window = 0;
    }
    if (n <= state.bytes_per_second) {
      if (fits(state.bytes_in_window, n, state.bytes_per_second)) {
        state.bytes_in_window += n;
        return;
      }
    } else if (state.bytes_in_window == 0) {
      // Too large for any window: it gets a fresh one to itself.
      state.window_start = now;
      state.bytes_in_window = n;
      return;
    }
    const SteadyTime deadline = state.window_start + kWindow;
    const SteadyTime again = state.clock->steady();
    if (deadline > again) state.clock->sleep_blocking_for(deadline - again);
  }
}

}  // namespace zyr::core
