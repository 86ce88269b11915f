#pragma once
// The agent's one seam for time: the monotonic clock, the UTC wall clock and the
// two ways of waiting (a blocking sleep for the blocking pool, an asynchronous
// one for tasks). Every module that reads the time or waits takes a
// `std::shared_ptr<const Clock>`, with runtime::system_clock() (the real one)
// as the default; tests pass one fake instead and script every wait.
//
// Every member may be called from any thread and at the same time. The
// asynchronous sleeps are defined by the runtime, where the timers live.

#include <chrono>

#include "util/time.hpp"

// The task type (runtime::Task<void>), declared only: this module is below the
// runtime and does not build Asio in.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace zyr {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Now on the monotonic clock. Default: std::chrono::steady_clock.
  virtual SteadyTime steady() const;
  // Now in UTC. Default: time::now_utc.
  virtual time::UtcTime wall() const;
  // Puts the calling thread to sleep for `duration` (nothing when it is not
  // positive). For blocking-pool bodies only, never inside a task.
  virtual void sleep_blocking_for(std::chrono::nanoseconds duration) const;
  // Suspend the calling task until `deadline`, or for `duration` (saturating).
  // A deadline already past completes at once, still a suspension point.
  virtual boost::asio::awaitable<void, boost::asio::any_io_executor> sleep_until(
      SteadyTime deadline) const = 0;
  virtual boost::asio::awaitable<void, boost::asio::any_io_executor> sleep_for(
      std::chrono::nanoseconds duration) const = 0;
};

}  // namespace zyr
