#pragma once
// Small tools shared by the runtime tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime::testing {

// Every wait below is bounded by this, so that a broken runtime fails a test
// instead of hanging it. No test relies on it for its outcome.
inline constexpr std::chrono::seconds kSafetyBound{60};

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Raises its flag on destruction: proves that a task's frame was unwound.
class RaiseOnDestroy final {
 public:
  explicit RaiseOnDestroy(Flag flag) : flag_(std::move(flag)) {}
  ~RaiseOnDestroy() { flag_->store(true); }
  RaiseOnDestroy(const RaiseOnDestroy&) = delete;
  RaiseOnDestroy& operator=(const RaiseOnDestroy&) = delete;

 private:
  Flag flag_;
};

// A meeting point for `parties` threads: each arrives and waits for the others.
class Gate final {
 public:
  explicit Gate(std::size_t parties) : missing_(parties) {}
  // True when everyone arrived within the safety bound.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (missing_ > 0 && --missing_ == 0) all_arrived_.notify_all();
    return all_arrived_.wait_for(lock, kSafetyBound, [this] { return missing_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  std::size_t missing_;
};

// Waits for `future` on the blocking pool, so no io thread is held.
inline Task<bool> await_future(std::shared_future<void> future) {
  auto wait = [future] { return future.wait_for(kSafetyBound) == std::future_status::ready; };
  auto ready = co_await spawn_blocking(std::move(wait));
  co_return ready.value_or(false);
}

inline bool is_ready(const std::shared_future<void>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace zyr::runtime::testing
