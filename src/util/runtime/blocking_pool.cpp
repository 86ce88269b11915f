#include "util/runtime/blocking_pool.hpp"

#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "util/log.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::runtime::detail {
namespace {

constexpr const char* kTarget = "zyr_agent::runtime";

// The pool whose thread this is, and whether its job has called
// this_job_is_finishing.
thread_local BlockingPool* this_thread_pool = nullptr;
thread_local bool job_is_finishing = false;

}  // namespace

bool BlockingPool::this_pool_is_stopping() noexcept {
  const BlockingPool* pool = this_thread_pool;
  return pool != nullptr && pool->stop_requested_.load(std::memory_order_relaxed);
}

void BlockingPool::this_job_is_finishing() noexcept {
  BlockingPool* pool = this_thread_pool;
  if (pool == nullptr || job_is_finishing) return;
  std::lock_guard lock(pool->mutex_);
  ++pool->finishing_;
  job_is_finishing = true;
}

BlockingPool::BlockingPool(boost::asio::execution_context& context) : service(context) {}

BlockingPool::~BlockingPool() {
  stop_and_join();
}

BlockingPool& BlockingPool::of(const Executor& executor) {
  return boost::asio::use_service<BlockingPool>(
      boost::asio::query(executor, boost::asio::execution::context));
}

void BlockingPool::shutdown() {
  stop_and_join();
}

bool BlockingPool::is_idle() noexcept {
  std::lock_guard lock(mutex_);
  // A thread that is not idle is running a job or about to take one.
  return queue_.empty() && threads_.size() == idle_;
}

BlockingPool::Threads BlockingPool::take_exited() {
  Threads exited;
  exited.swap(exited_);
  return exited;
}

bool BlockingPool::submit(Job job) noexcept {
  Threads exited;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    const bool queued = zyr::or_out_of_memory(
        [&] {
          queue_.push_back(std::move(job));
          return true;
        },
        [] { return false; });
    if (!queued) return false;
    if (queue_.size() <= idle_) {
      work_ready_.notify_one();
    } else if (queue_.size() <= idle_ + finishing_) {
      // A finishing thread takes the job when its own returns.
    } else if (threads_.size() < kMaxThreads) {
      try {
        threads_.emplace_back();
        const auto self = std::prev(threads_.end());
        try {
          // The new thread blocks on mutex_ until this submit returns.
          *self = std::thread([this, self] { worker_loop(self); });
        } catch (...) {
          threads_.erase(self);
          throw;
        }
      } catch (const std::exception& e) {
        log::error(kTarget, "Could not start a blocking thread: {}", e.what());
        // A busy thread takes the job later; with none alive it would wait
        // forever, so it is refused instead.
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
    exited = take_exited();
  }
  for (auto& thread : exited) thread.join();
  return true;
}

void BlockingPool::worker_loop(Threads::iterator self) {
  this_thread_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      if (std::exchange(job_is_finishing, false)) --finishing_;
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool has_work =
        work_ready_.wait_for(lock, kKeepAlive, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!has_work) break;  // idle for the whole keep-alive: retire
  }
  // Joined by the next submit or by stop_and_join; this thread only returns now.
  exited_.splice(exited_.end(), threads_, self);
  thread_exited_.notify_all();
}

bool BlockingPool::stop_until(std::chrono::steady_clock::time_point deadline) noexcept {
  std::deque<Job> dropped;
  Threads exited;
  bool all_returned = false;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
    dropped.swap(queue_);
    work_ready_.notify_all();
    const auto none_left = [this] { return threads_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      thread_exited_.wait(lock, none_left);
      all_returned = true;
    } else {
      all_returned = thread_exited_.wait_until(lock, deadline, none_left);
    }
    exited = take_exited();
  }
  for (auto& thread : exited) thread.join();
  dropped.clear();
  return all_returned;
}

void BlockingPool::stop_and_join() noexcept {
  static_cast<void>(stop_until(std::chrono::steady_clock::time_point::max()));
}

}  // namespace zyr::runtime::detail
