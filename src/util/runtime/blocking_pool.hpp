#pragma once
// Internal to the runtime: the elastic thread pool behind spawn_blocking.
//
// One pool per execution context, kept as an Asio service so that spawn_blocking
// finds it from the task's executor. It starts a thread whenever a job finds no
// free one (up to kMaxThreads; beyond that jobs queue), and a thread that stays
// idle for kKeepAlive retires. Long transfers therefore never hold back short
// jobs, and an idle agent keeps no spare threads. A thread is free while it
// waits for work and while it finishes a job that has handed on its result, so
// a task whose steps follow one another keeps to one thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/execution_context.hpp>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime::detail {

class BlockingPool final : public boost::asio::execution_context::service {
 public:
  // A job meets its own failures (spawn_blocking's turns an escaping
  // exception into a JoinError); one that lets an exception out ends the
  // process, as the type says.
  using Job = std::move_only_function<void() noexcept>;
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};

  static inline boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context);
  ~BlockingPool() override;

  // The pool of the executor's execution context, created on first use.
  static BlockingPool& of(const Executor& executor);

  // Queues `job` (which must not throw) for a pool thread. False when the pool is
  // stopping or no thread could be had; the job is then destroyed unrun.
  bool submit(Job job) noexcept;

  // Drops the queued jobs and refuses later submits; from then on
  // stop_requested() is true in the running jobs. Then waits until `deadline`
  // for them to return and joins the threads that did; true when none is left.
  // Idempotent. Never call it from a job.
  bool stop_until(std::chrono::steady_clock::time_point deadline) noexcept;

  // stop_until without a deadline: every thread is joined.
  void stop_and_join() noexcept;

  // No job is queued or running.
  bool is_idle() noexcept;

  // True on a thread of a pool that is stopping.
  static bool this_pool_is_stopping() noexcept;

  // Called by a job just before it hands on its result: until the job returns,
  // its thread counts as free, and a job submitted meanwhile (the awaiting
  // task's next step) waits for it instead of starting a thread. What the job
  // does after the call must be short. Does nothing outside a pool thread.
  static void this_job_is_finishing() noexcept;

 private:
  void shutdown() override;
  using Threads = std::list<std::thread>;  // splicing between lists never allocates
  void worker_loop(Threads::iterator self);
  Threads take_exited();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable thread_exited_;
  std::deque<Job> queue_;
  Threads threads_;            // alive
  Threads exited_;             // returned or returning, not yet joined
  std::size_t idle_ = 0;       // threads waiting for work that no job has claimed
  std::size_t finishing_ = 0;  // threads whose job has called this_job_is_finishing
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};  // stopping_, for jobs that read it without the lock
};

}  // namespace zyr::runtime::detail
