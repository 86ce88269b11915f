#pragma once
// The agent's async runtime: a thin layer over Boost.Asio with C++20 coroutines.
//
// A multi-threaded io_context runs the tasks; blocking work (file and network
// I/O of the remote protocols, database steps) goes to an elastic thread pool so
// it never starves the tasks. Every coroutine of the agent is a `Task<T>`; inside
// one, `co_await boost::asio::this_coro::executor` gives the task's executor.
//
// Cancellation: an aborted task ends at its current or next suspension point
// (timer waits, socket operations, spawn_blocking and TaskHandle waits) by an
// exception thrown out of the awaited operation; once aborted, every further
// co_await of an operation or a Task throws again, so catching the exception does
// not let the task carry on. Code must not reset its cancellation state.
//
// Every executor, handle and timer here belongs to one Runtime and is used only
// while that Runtime lives.
//
// g++ 12 destroys twice any temporary made by aggregate initialisation inside a
// co_await expression: a lambda with captures, a braced or designated struct.
// Name it first and move it in:
//   auto job = [path] { return read_all(path); };
//   auto result = co_await spawn_blocking(std::move(job));
// never `co_await spawn_blocking([path] { ... })` or `co_await f(Options{...})`.

#include <signal.h>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/clock.hpp"

namespace zyr::runtime {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using SteadyTime = zyr::SteadyTime;

// The failure of a blocking job: the what() text of the exception that escaped
// it ("unknown exception" for one that is not a std::exception), or the reason
// the pool could not run it.
struct JoinError {
  std::string message;
  std::string display() const { return message; }
};

// The io_context with its worker threads and the blocking pool.
class Runtime final {
 public:
  // worker_threads 0 means one per processor core. The first worker starts
  // here, the others with the first spawn (until then the root task is the
  // only one, and one thread runs it); a later worker that the system refuses
  // is logged and left out. Throws std::system_error when the first cannot be
  // started; `build` reports that as a value instead.
  explicit Runtime(unsigned worker_threads = 0);
  // The error is the cause, for "Failed building the Runtime".
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> build(
      unsigned worker_threads = 0);
  // Stops the io_context and joins its threads, waits for the blocking jobs that
  // are running (jobs still queued are dropped unrun; running ones see
  // stop_requested()), then destroys every task still suspended (their
  // destructors run). Never call it from a task or a job.
  ~Runtime();

  // The bounded first half of the destruction: stops the io_context, asks the
  // running blocking jobs to stop, and waits until `grace` has passed for the
  // worker threads and the jobs to return. True when all did: destroying the
  // Runtime then takes no time. False when something still runs (a job blocked
  // in a system call, a task computing without a suspension point): the Runtime
  // must then not be destroyed, and the process ends without it.
  bool shut_down_within(std::chrono::milliseconds grace) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;

  // Runs `main` to completion on the worker threads while the calling thread
  // sleeps until it is done, and returns its value. An exception that escapes
  // `main` is rethrown here. Never call it from a task or a blocking job.
  template <typename T>
  T block_on(Task<T> main);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void run_root(Task<void> root, std::exception_ptr& error);
  bool stop_until(SteadyTime deadline) noexcept;
};

namespace detail {
struct TaskState;
}  // namespace detail

// A handle on a spawned task; copies refer to the same task. Dropping every
// handle does not stop the task. All members may be called from any thread.
class TaskHandle final {
 public:
  // A handle on no task: abort does nothing, is_finished is true, wait completes.
  TaskHandle() = default;
  // Cancels the task at its current or next suspension point: the awaited
  // operation ends, the frame unwinds (destructors run) and the task is finished.
  // A blocking job the task awaits keeps running on the pool, with
  // stop_requested() true from then on. Returns
  // at once; aborting a finished task does nothing.
  void abort() const;
  bool is_finished() const;
  // Completes when the task has finished, by returning, failing or being aborted.
  // The waiting task may itself be aborted while it waits.
  Task<void> wait() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
  friend TaskHandle spawn(Executor executor, Task<void> task);
};

// Starts `task` detached on its own strand of `executor`. An exception escaping
// it is logged at error level (target zyr_agent::runtime) and ends only that
// task; an aborted task is not logged.
TaskHandle spawn(Executor executor, Task<void> task);

// Runs `fn` on the blocking pool and completes, back on the calling task's
// executor, with its value, or with a JoinError when it throws. `fn` must own
// everything it uses (capture values, never `this` or references to a frame that
// an abort may destroy): when the awaiting task is aborted the await ends at once
// while `fn` runs on, sees stop_requested() turn true, and its result is dropped. `fn`'s captures are
// destroyed before the awaiting task resumes.
template <typename F>
[[nodiscard]] Task<std::expected<std::invoke_result_t<F>, JoinError>> spawn_blocking(F fn);

// True inside a blocking job (spawn_blocking) whose awaiting task was aborted
// or whose Runtime is shutting down, false elsewhere. A long job checks it between its steps and returns
// early, dropping its partial work, instead of running on to its end unawaited.
bool stop_requested() noexcept;

// A suspension point that costs one trip through the task's executor: a task
// that computes for long without awaiting calls it now and then, so that an
// abort takes effect there (it throws once the task is aborted).
Task<void> yield_now();

// The coroutine form of zyr::or_out_of_memory (util/out_of_memory.hpp): awaits
// the task that `start()` returns and, should starting or running it throw
// std::bad_alloc, returns `fallback()` instead. The runtime's cancellation and
// every other exception pass on untouched. Name both callables before the
// co_await, as above.
template <typename Start, typename Fallback>
std::invoke_result_t<Start&> or_out_of_memory(Start start, Fallback fallback);

// `now + duration`, clamped to the clock's range instead of overflowing.
SteadyTime deadline_after(SteadyTime now, std::chrono::nanoseconds duration);

// Suspends the calling task. A deadline already past completes at once (still a
// suspension point); sleep_for's deadline saturates instead of overflowing.
Task<void> sleep_for(std::chrono::nanoseconds duration);
Task<void> sleep_until(SteadyTime deadline);

// The real Clock: std::chrono's clocks, this thread's sleep and the timers above.
// One shared instance for the life of the process.
std::shared_ptr<const Clock> system_clock();

// Ticks on the grid start + k * period, where start is the construction time.
// The first tick is at start (FirstTick::Now) or after one period
// (FirstTick::AfterPeriod). When the consumer is late, the missed ticks fire at
// once, one per call, until the grid is caught up. A period below 1 ns counts as
// 1 ns. The Interval reads the time and sleeps on `clock`. It must outlive a
// pending tick; one tick at a time.
class Interval final {
 public:
  enum class FirstTick { Now, AfterPeriod };
  Interval(std::chrono::nanoseconds period, FirstTick first,
           std::shared_ptr<const Clock> clock = system_clock());
  // Completes at the next grid point and returns it (the scheduled time, not the
  // time of completion). An abort during the wait leaves that tick pending.
  Task<SteadyTime> tick();
  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  std::shared_ptr<const Clock> clock_;
  SteadyTime next_;
};

// Listens for SIGINT and SIGTERM from construction on, over whatever action
// the process inherited for them (an ignored SIGINT included); a signal that
// arrives before `wait` is kept for it. When the object is destroyed the two
// signals get their default action back (so a second Ctrl+C ends the process),
// unless the Runtime keeps it (keep_until_runtime_ends, process_signals.hpp).
// Neither copied nor moved; it must outlive a pending wait.
class ShutdownSignals final {
 public:
  explicit ShutdownSignals(Executor executor);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // The number of the signal received, or the operating system's error text when
  // the listening could not be set up.
  [[nodiscard]] Task<std::expected<int, std::string>> wait();

  // Unblocks SIGINT and SIGTERM on the calling thread, a worker of the Runtime:
  // the signals that hold_shutdown_signals (process_signals.hpp) kept waiting
  // reach this listener now, and later ones come through that thread and the
  // threads it starts.
  void receive_on_this_thread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `task` as a task of its own until it ends or `signals` fires; a signal
// aborts it. The number of the signal received meanwhile (absent when none
// came); the task may have ended by itself just before it. Returns once the
// task has finished either way. With `abort_now`, called when the signal comes
// (it must not block), a signal aborts the task only when it returns true;
// otherwise the task runs on and a second signal aborts it. `aborted`, when
// given, is called with the signal's number right after the abort (it must
// not block), while the task may still be unwinding.
Task<std::optional<int>> run_unless_signalled(ShutdownSignals& signals, Task<void> task,
                                              std::function<bool()> abort_now = {},
                                              std::function<void(int)> aborted = {});

// Starts listening and waits for SIGINT or SIGTERM (ShutdownSignals::wait).
[[nodiscard]] Task<std::expected<int, std::string>> wait_for_shutdown_signal();

}  // namespace zyr::runtime

#include "util/runtime/runtime_impl.hpp"  // template bodies
