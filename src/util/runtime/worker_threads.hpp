#pragma once
// Internal to the runtime: the threads that run the io_context's handlers.
//
// Until a second task exists, the root task is all there is to run, and one
// thread runs it as well as any one of many would (a task is a strand: its
// steps never run in parallel). So one thread starts with the Runtime, and the
// others start when the first task is spawned. A command that spawns nothing
// (help, status, the listings) then never pays for starting and joining a
// thread per core.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime::detail {

class WorkerThreads final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WorkerThreads(boost::asio::execution_context& context);
  // Never destroyed with threads still running: the Runtime joins them first.
  ~WorkerThreads() override = default;

  // The set of the executor's execution context, created on first use; one
  // that no Runtime started never starts a thread.
  static WorkerThreads& of(const Executor& executor);

  // Called once, by the Runtime: of `count` threads in all (at least one),
  // each running `body` (which runs the context's handlers until it is
  // stopped, and must not throw), starts the first. Throws std::system_error
  // when it cannot be started, which fails the building of the Runtime.
  void start_first(std::function<void()> body, unsigned count);

  // Starts the other threads, the first time it is called; later calls and
  // calls after join_until began do nothing. A thread that the system refuses
  // is logged (target zyr_agent::runtime) and left out: the first thread still
  // runs every task. Any thread may call it.
  void start_rest() noexcept;

  // Waits until `deadline` for the run() of every started thread to return,
  // then joins them; false (nothing joined) when one still runs. From its first
  // call on, start_rest starts nothing.
  bool join_until(SteadyTime deadline) noexcept;

 private:
  void shutdown() override {}
  // Starts one thread; the caller holds mutex_.
  void start_one();

  std::function<void()> body_;
  unsigned count_ = 0;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::thread> threads_;
  // Threads whose run() has not returned yet, so that a stop can wait for
  // them with a bound, which std::thread::join cannot.
  unsigned running_ = 0;
  std::atomic<bool> rest_started_{false};
  bool joining_ = false;
};

}  // namespace zyr::runtime::detail
