/*
 * An asio service, one per execution context, that owns the threads running that context's
 * handlers. The Runtime starts one thread with start_first, the first call to start_rest adds the
 * rest up to the count, and join_until waits with a bound for every body to return before joining.
 * mutex_ guards the thread list, the count, running_ and joining_. The condition variable is
 * signalled each time a body returns. The atomic flag lets later start_rest calls return without
 * taking the mutex.
 */
#include "util/runtime/worker_threads.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "util/log.hpp"

namespace zyr::runtime::detail {
namespace {

constexpr const char* kTarget = "zyr_agent::runtime";

}  // namespace

WorkerThreads::WorkerThreads(boost::asio::execution_context& context) : service(context) {}

WorkerThreads& WorkerThreads::of(const Executor& executor) {
  return boost::asio::use_service<WorkerThreads>(
      boost::asio::query(executor, boost::asio::execution::context));
}

void WorkerThreads::start_one() {
  threads_.reserve(count_);
  // Counted before the thread exists. The caller holds mutex_, so the new thread's decrement waits
  // until the caller releases it and running_ cannot go below zero.
  ++running_;
  try {
    threads_.emplace_back([this] {
      body_();
      // The decrement and notify happen under mutex_, so join_until's predicate check cannot miss
      // the wake-up.
      const std::lock_guard lock(mutex_);
      --running_;
      returned_.notify_all();
    });
  } catch (...) {
    --running_;  // counted, but it never runs
    throw;
  }
}

void WorkerThreads::start_first(std::function<void()> body, unsigned count) {
  const std::lock_guard lock(mutex_);
  body_ = std::move(body);
  // A count of 0 is taken as 1.
  count_ = std::max(1U, count);
  start_one();
}

void WorkerThreads::start_rest() noexcept {
  // Every spawn comes here; after the first, the flag alone answers.
  if (rest_started_.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(mutex_);
  // Checked again under the lock, since another thread may have set the flag in between. joining_
  // keeps threads from starting once a join has begun.
  if (rest_started_.load(std::memory_order_relaxed) || joining_) return;
  // Set before starting, so a failure partway leaves it set and the missing threads are never
  // retried.
  rest_started_.store(true, std::memory_order_release);
  try {
    while (threads_.size() < count_) start_one();
  } catch (const std::exception& e) {
    log::warn(kTarget, "Running tasks on {} of {} worker threads: {}", threads_.size(), count_, e.what());
  } catch (...) {
    log::warn(kTarget, "Running tasks on {} of {} worker threads", threads_.size(), count_);
  }
}

bool WorkerThreads::join_until(SteadyTime deadline) noexcept {
  {
    std::unique_lock lock(mutex_);
    joining_ = true;
    const auto all_returned = [this] { return running_ == 0; };
    // With the farthest deadline, the wait has no time bound at all.
    if (deadline == SteadyTime::max()) {
      returned_.wait(lock, all_returned);
    } else if (!returned_.wait_until(lock, deadline, all_returned)) {
      // On timeout nothing is joined, and joining_ stays set, so start_rest stays disabled.
      return false;
    }
  }
  // No thread is added once joining_ is set, so the list is stable here.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  return true;
}

}  // namespace zyr::runtime::detail
