/*
 * Listens for, counts and holds back SIGINT and SIGTERM with POSIX thread masks and Asio signal
 * sets. ShutdownSignals wraps one set over both signals and keeps a failed setup as an error text
 * that wait returns. count_shutdown_signals re-arms its own set's wait after each signal and bumps
 * an atomic count. run_unless_signalled spawns the task and a watcher that waits on `signals` and
 * aborts it; the caller waits for the task, then aborts and waits for the watcher before reading
 * the shared result.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/runtime/kept_until_end.hpp"
#include "util/runtime/process_signals.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::runtime {

struct ShutdownSignals::Impl {
  explicit Impl(const Executor& executor) : signals(executor) {
    boost::system::error_code ec;
    for (const int number : {SIGINT, SIGTERM}) {
      signals.add(number, ec);
      // Stops at the first failed add, so a set that took SIGINT but not SIGTERM still has SIGINT;
      // wait never waits on it, as setup_error is set.
      if (ec) {
        setup_error = ec.message();
        return;
      }
    }
  }
  boost::asio::signal_set signals;
  std::optional<std::string> setup_error;
};

ShutdownSignals::ShutdownSignals(Executor executor) : impl_(std::make_unique<Impl>(executor)) {}

ShutdownSignals::~ShutdownSignals() = default;

namespace {

sigset_t shutdown_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void ShutdownSignals::receive_on_this_thread() const {
  const sigset_t set = shutdown_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void hold_shutdown_signals() {
  const sigset_t set = shutdown_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignals& keep_until_runtime_ends(const Executor& executor, std::unique_ptr<ShutdownSignals> signals) {
  // Shared so that the KeptUntilEnd service can hold an owner; the returned reference stays valid
  // while that service keeps it.
  std::shared_ptr<ShutdownSignals> kept(std::move(signals));
  boost::asio::use_service<detail::KeptUntilEnd>(
      boost::asio::query(executor, boost::asio::execution::context))
      .keep(kept);
  return *kept;
}

namespace {

// A set that cannot listen counts nothing.
struct SignalCount {
  explicit SignalCount(const Executor& executor) : signals(executor) {
    boost::system::error_code ec;
    // Errors are ignored: a signal whose add failed is just never counted.
    for (const int number : {SIGINT, SIGTERM}) signals.add(number, ec);
  }
  boost::asio::signal_set signals;
  std::atomic<unsigned> count{0};
};

// The handler holds the count weakly: once the function is gone, the set is
// destroyed and its pending wait ends aborted.
void count_next(const std::shared_ptr<SignalCount>& state) {
  state->signals.async_wait(
      [weak = std::weak_ptr<SignalCount>(state)](const boost::system::error_code& ec, int) {
        // Any error, including the abort when the set is destroyed, ends the chain without
        // counting.
        if (ec) return;
        if (const auto alive = weak.lock()) {
          alive->count.fetch_add(1);
          // Re-arming from the handler means each signal is counted, not only the first; the
          // returned function holds the only strong owner.
          count_next(alive);
        }
      });
}

}  // namespace

std::function<unsigned()> count_shutdown_signals(const Executor& executor) {
  auto state = std::make_shared<SignalCount>(executor);
  count_next(state);
  return [state] { return state->count.load(); };
}

Task<std::expected<int, std::string>> ShutdownSignals::wait() {
  if (impl_->setup_error) co_return std::unexpected(*impl_->setup_error);
  // as_tuple turns errors into values, so only an abort is rethrown while other failures become
  // the error text.
  auto [ec, number] = co_await impl_->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // An abort ends the wait like any other suspension point: by throwing.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(ec.message());
  co_return number;
}

namespace {

Task<void> abort_on_signal(ShutdownSignals& signals, TaskHandle target,
                           std::shared_ptr<std::optional<int>> received, std::function<bool()> abort_now,
                           std::function<void(int)> aborted) {
  const auto got = co_await signals.wait();
  if (!got) co_return;  // without the listening the task just runs on
  *received = *got;
  // When abort_now declines, a second signal is needed; `received` and `aborted` still carry the
  // first signal's number.
  if (abort_now && !abort_now()) {
    const auto again = co_await signals.wait();
    if (!again) co_return;
  }
  target.abort();
  if (aborted) aborted(*got);
}

}  // namespace

Task<std::optional<int>> run_unless_signalled(ShutdownSignals& signals, Task<void> task,
                                              std::function<bool()> abort_now,
                                              std::function<void(int)> aborted) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto received = std::make_shared<std::optional<int>>();
  const TaskHandle worker = spawn(executor, std::move(task));
  const TaskHandle watcher =
      spawn(executor, abort_on_signal(signals, worker, received, std::move(abort_now), std::move(aborted)));
  co_await worker.wait();
  // Once the task has finished, the watcher's pending wait is aborted, and awaiting it makes sure
  // it no longer uses `signals` or `received` once this returns.
  watcher.abort();
  co_await watcher.wait();
  co_return *received;
}

Task<std::expected<int, std::string>> wait_for_shutdown_signal() {
  // The set lives only for this one wait, so signals before the call are not seen.
  ShutdownSignals signals(co_await boost::asio::this_coro::executor);
  co_return co_await signals.wait();
}

}  // namespace zyr::runtime
