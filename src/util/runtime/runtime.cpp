#include "util/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/log.hpp"
#include "util/runtime/blocking_pool.hpp"
#include "util/runtime/end.hpp"
#include "util/runtime/event.hpp"
#include "util/runtime/kept_until_end.hpp"
#include "util/runtime/worker_threads.hpp"

namespace zyr::runtime {
namespace asio = boost::asio;

namespace detail {

// What a TaskHandle refers to. `signal` and `finished_on_strand` are touched only
// on `strand`, the task's own executor: Asio's cancellation slots are not
// thread-safe, so an abort from elsewhere is posted there.
struct TaskState {
  explicit TaskState(Executor task_strand) : strand(std::move(task_strand)) {}
  const Executor strand;
  asio::cancellation_signal signal;
  bool finished_on_strand = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  Event done;
};

// The tasks spawned on one execution context that have not finished, so that
// the end of the process can abort them all; closed by that end, after which
// nothing is added.
class SpawnedTasks final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit SpawnedTasks(asio::execution_context& context) : service(context) {}

  static SpawnedTasks& of(const Executor& executor) {
    return asio::use_service<SpawnedTasks>(asio::query(executor, asio::execution::context));
  }

  // False once closed: the task must not run.
  bool add(const std::shared_ptr<TaskState>& task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.emplace(task.get(), task);
    return true;
  }

  void remove(const TaskState* task) {
    std::lock_guard lock(mutex_);
    tasks_.erase(task);
  }

  // Closes the set and returns the tasks in it.
  std::vector<std::shared_ptr<TaskState>> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<std::shared_ptr<TaskState>> alive;
    for (const auto& [key, task] : tasks_) {
      if (auto locked = task.lock()) alive.push_back(std::move(locked));
    }
    return alive;
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  bool closed_ = false;
  // Weak: a task's state belongs to its handles and its completion.
  std::unordered_map<const TaskState*, std::weak_ptr<TaskState>> tasks_;
};

void abort_task(const std::shared_ptr<TaskState>& state) {
  state->aborted.store(true);
  asio::post(state->strand, [state] {
    if (!state->finished_on_strand) state->signal.emit(asio::cancellation_type::terminal);
  });
}

JoinError join_error_from_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return JoinError{e.what()};
    } catch (...) {
      return JoinError{"unknown exception"};
    }
  } catch (...) {
    return JoinError{};  // no memory even for the text
  }
}

Task<std::expected<void, JoinError>> run_on_pool(std::move_only_function<void()> job) {
  const Executor executor = co_await asio::this_coro::executor;
  auto returned = std::make_shared<Event>();
  const bool accepted =
      BlockingPool::of(executor).submit([job = std::move(job), returned]() mutable noexcept {
        job();
        job = nullptr;
        BlockingPool::this_job_is_finishing();
        returned->set();
      });
  if (!accepted) co_return std::unexpected(JoinError{"the blocking pool is shut down or out of threads"});
  co_await returned->wait();
  co_return std::expected<void, JoinError>{};
}

namespace {
thread_local const std::atomic<bool>* current_stop = nullptr;
}  // namespace

StopScope::StopScope(const std::atomic<bool>* flag) noexcept : previous_(std::exchange(current_stop, flag)) {}

StopScope::~StopScope() {
  current_stop = previous_;
}

}  // namespace detail

bool stop_requested() noexcept {
  const std::atomic<bool>* flag = detail::current_stop;
  return (flag != nullptr && flag->load(std::memory_order_relaxed)) ||
         detail::BlockingPool::this_pool_is_stopping();
}

Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // The post itself cannot be cancelled: an abort that ran meanwhile is seen here.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

namespace {

constexpr const char* kTarget = "zyr_agent::runtime";

std::string describe(const std::exception_ptr& error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    return {};
  }
}

// An exception out of a handler would otherwise end the worker thread and,
// through std::thread, the process.
void run_guarded(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log::error(kTarget, "A handler failed: {}", describe(std::current_exception()));
    }
  }
}

Task<void> wait_finished(std::shared_ptr<detail::TaskState> state) {
  if (state) co_await state->done.wait();
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned threads) : io(static_cast<int>(threads)), work(asio::make_work_guard(io)) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

Runtime::Runtime(unsigned worker_threads) {
  const unsigned count =
      worker_threads != 0 ? worker_threads : std::max(1U, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(count);
  // The pool belongs to this context from the start, before any other service.
  asio::use_service<detail::BlockingPool>(impl_->io);
  asio::use_service<detail::SpawnedTasks>(impl_->io);
  asio::use_service<detail::KeptUntilEnd>(impl_->io);
  try {
    asio::use_service<detail::WorkerThreads>(impl_->io).start_first([io = &impl_->io] { run_guarded(*io); },
                                                                    count);
  } catch (...) {
    static_cast<void>(stop_until(SteadyTime::max()));
    throw;
  }
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned worker_threads) {
  try {
    return std::make_unique<Runtime>(worker_threads);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown exception"));
  }
}

Runtime::~Runtime() {
  static_cast<void>(stop_until(SteadyTime::max()));
}

bool Runtime::shut_down_within(std::chrono::milliseconds grace) noexcept {
  return stop_until(deadline_after(std::chrono::steady_clock::now(), grace));
}

bool Runtime::stop_until(SteadyTime deadline) noexcept {
  impl_->work.reset();
  impl_->io.stop();
  if (!asio::use_service<detail::WorkerThreads>(impl_->io).join_until(deadline)) return false;
  // Running jobs finish first; their completions queue on the stopped context and
  // are destroyed with it, together with every task still suspended.
  return asio::use_service<detail::BlockingPool>(impl_->io).stop_until(deadline);
}

Executor Runtime::executor() const {
  return impl_->io.get_executor();
}

void Runtime::run_root(Task<void> root, std::exception_ptr& error) {
  struct RootOutcome {
    std::atomic<bool> done{false};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<RootOutcome>();
  asio::co_spawn(asio::make_strand(impl_->io), std::move(root), [outcome](std::exception_ptr e) {
    outcome->error = std::move(e);
    outcome->done.store(true, std::memory_order_release);
    outcome->done.notify_all();
  });
  outcome->done.wait(false, std::memory_order_acquire);
  error = std::move(outcome->error);
}

TaskHandle spawn(Executor executor, Task<void> task) {
  // A task spawned from a task passes that task's strand; a strand made over
  // it would run every step of the new task in turn with the spawner's, so a
  // task that blocks (or just runs) would hold up the other. Strip it first.
  while (true) {
    if (const auto* outer = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = outer->get_inner_executor();
    } else if (const auto* nested = executor.target<asio::strand<Executor>>()) {
      executor = nested->get_inner_executor();
    } else {
      break;
    }
  }
  // From the second task on, tasks may run in parallel: every worker is due.
  detail::WorkerThreads::of(executor).start_rest();
  Executor strand = asio::make_strand(executor);
  auto state = std::make_shared<detail::TaskState>(strand);
  auto& spawned = detail::SpawnedTasks::of(executor);
  if (!spawned.add(state)) return TaskHandle{};  // the end of the process has begun
  auto completion = [state, &spawned](std::exception_ptr error) mutable {
    spawned.remove(state.get());
    state->finished_on_strand = true;
    if (error && !state->aborted.load()) {
      log::error(kTarget, "Spawned task failed: {}", describe(error));
    }
    state->finished.store(true, std::memory_order_release);
    state->done.set();
    // Asio may still touch the task's cancellation state, which lives inside
    // `signal`, until this strand step ends; release the state after it.
    const Executor strand = state->strand;
    asio::post(strand, [keep = std::move(state)] {});
  };
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(state->signal.slot(), asio::bind_executor(strand, std::move(completion))));
  TaskHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

void TaskHandle::abort() const {
  if (state_) detail::abort_task(state_);
}

bool TaskHandle::is_finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

Task<void> TaskHandle::wait() const {
  return wait_finished(state_);
}

Task<bool> end_spawned_tasks(std::chrono::nanoseconds grace, std::function<bool()> stop_waiting) {
  // Short against the grace; the end usually takes one or two of them.
  constexpr auto kCheckPeriod = std::chrono::milliseconds(10);
  const SteadyTime deadline = deadline_after(std::chrono::steady_clock::now(), grace);
  const Executor executor = co_await asio::this_coro::executor;
  const auto tasks = detail::SpawnedTasks::of(executor).close();
  for (const auto& task : tasks) detail::abort_task(task);
  auto& pool = detail::BlockingPool::of(executor);
  const auto finished = [](const std::shared_ptr<detail::TaskState>& task) {
    return task->finished.load(std::memory_order_acquire);
  };
  for (;;) {
    if (std::ranges::all_of(tasks, finished) && pool.is_idle()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    if (stop_waiting && stop_waiting()) co_return false;
    co_await sleep_for(kCheckPeriod);
  }
}

}  // namespace zyr::runtime
