#pragma once
// Bandwidth limits for transfers: bytes are counted in fixed windows of one
// second. A request of n bytes is admitted at once while the current window has
// room for it (the comparison is less-than-or-equal, so a request that fills the
// window exactly is admitted); otherwise it waits until the window is one second
// old and is counted first in the next window. A window opens only when a
// request finds the old one over, at that request's time, so after an idle pause
// the next window starts with the next request.
//
// A request that can never fit (more than `bytes_per_second` bytes, or any
// non-empty request when the rate is 0) is admitted alone in a fresh window: it
// waits for the current window to end when that window holds any bytes, then
// opens a new window holding only itself. Nothing waits forever.
//
// Neither form reports an error: they only delay. Neither allocates per request
// beyond the coroutine frame of `acquire`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "util/runtime/runtime.hpp"

namespace zyr::core {

// The rate that means "no limit".
inline constexpr std::uint64_t kUnlimitedBytesPerSecond = std::numeric_limits<std::uint64_t>::max();

using SteadyTime = runtime::SteadyTime;

// The shared, asynchronous form. Its creator owns it and must keep it alive
// until every operation that borrowed it has ended; it is neither copied nor
// moved. `acquire` may be awaited by several tasks at once: tasks sharing one
// Throttle can together pass the limit within one window by up to one request
// each, because the room check and the count are separate steps.
class Throttle final {
 public:
  // The first window opens now (at construction), with nothing counted. The
  // windows are timed and waited for on `clock`.
  explicit Throttle(std::uint64_t bytes_per_second,
                    std::shared_ptr<const Clock> clock = runtime::system_clock());
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Completes once `n` bytes are admitted and counted; the caller sends them
  // afterwards. Suspends only in the clock's sleep_until, never while holding a lock.
  // The unlimited rate costs one atomic addition and reads no clock.
  runtime::Task<void> acquire(std::uint64_t n);

  std::uint64_t bytes_per_second() const { return bytes_per_second_; }
  // Snapshots for diagnostics and tests; they may be stale when read.
  std::uint64_t bytes_in_window() const { return bytes_in_window_.load(std::memory_order_relaxed); }
  SteadyTime window_start() const;

 private:
  runtime::Task<void> acquire_alone(std::uint64_t n);

  const std::uint64_t bytes_per_second_;
  const std::shared_ptr<const Clock> clock_;
  std::atomic<std::uint64_t> bytes_in_window_{0};
  mutable std::mutex mutex_;  // guards window_start_ only
  SteadyTime window_start_;
};

// The state of `throttle_blocking`, owned by one thread (no locking). A body
// that runs on the blocking pool makes one with the rate of the Throttle it was
// lent (`Throttle::bytes_per_second`), or the unlimited rate when none; it
// shares no count with that Throttle.
struct BlockingThrottle {
  // Starts with nothing counted and the window opening now; times the windows
  // and sleeps (sleep_blocking_for) on `clock`.
  explicit BlockingThrottle(std::uint64_t rate, std::shared_ptr<const Clock> clock = runtime::system_clock());

  std::uint64_t bytes_per_second;
  std::uint64_t bytes_in_window = 0;
  SteadyTime window_start;
  std::shared_ptr<const Clock> clock;
};

// Blocks the calling thread until `n` bytes are admitted, counts them in
// `state` and returns.
void throttle_blocking(BlockingThrottle& state, std::uint64_t n);

}  // namespace zyr::core
