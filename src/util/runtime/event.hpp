#pragma once
// Internal to the runtime: a one-shot notification that tasks can await.

#include <memory>
#include <mutex>
#include <vector>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime::detail {

// Set once, from any thread; awaited by any number of tasks. The Event must
// outlive every pending wait (callers keep it in a shared_ptr the waiter holds).
class Event final {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Completes every pending and later wait; calls after the first do nothing.
  // Does not run a waiter inline: each resumes on its own executor.
  void set();
  bool is_set() const;

  // Completes when the Event is set, at once when it already is. An abort of the
  // waiting task ends the wait by throwing boost::system::system_error.
  Task<void> wait();

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool set_ = false;
  // Weak: a waiter belongs to its task's frame, so an aborted frame frees it.
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace zyr::runtime::detail
