#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/runtime/process_signals.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kSafetyBound = std::chrono::seconds(30);

TEST(ShutdownSignals, ASignalRaisedAfterConstructionIsReceived) {
  Runtime runtime(2);
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    const auto received = runtime.block_on([](int number) -> Task<std::expected<int, std::string>> {
      ShutdownSignals signals(co_await boost::asio::this_coro::executor);
      std::raise(number);
      co_return co_await signals.wait();
    }(number));
    ASSERT_TRUE(received.has_value()) << received.error();
    EXPECT_EQ(*received, number);
  }
}

Task<void> store_signal(std::shared_ptr<std::expected<int, std::string>> out) {
  *out = co_await wait_for_shutdown_signal();
}

TEST(ShutdownSignals, WaitForShutdownSignalCompletesWithTheSignal) {
  Runtime runtime(2);
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    auto received = std::make_shared<std::expected<int, std::string>>(std::unexpected("not received"));
    runtime.block_on([](int number, std::shared_ptr<std::expected<int, std::string>> received) -> Task<void> {
      const Executor executor = co_await boost::asio::this_coro::executor;
      // Keeps the signal from ending the test process before the waiter listens.
      ShutdownSignals guard(executor);
      TaskHandle waiter = spawn(executor, store_signal(received));
      // The waiter starts listening at some point after the spawn: raise until it
      // has heard one (each raise reaches every listener present at that time).
      for (int i = 0; i < 6000 && !waiter.is_finished(); ++i) {
        std::raise(number);
        co_await sleep_for(10ms);
      }
      waiter.abort();
      co_await waiter.wait();
    }(number, received));
    ASSERT_TRUE(received->has_value()) << received->error();
    EXPECT_EQ(**received, number);
  }
}

Task<std::optional<int>> run_until_signalled(std::shared_ptr<std::atomic<int>> reported) {
  ShutdownSignals signals(co_await boost::asio::this_coro::executor);
  std::raise(SIGTERM);
  std::function<bool()> at_once;
  std::function<void(int)> aborted = [reported](int number) { reported->store(number); };
  co_return co_await run_unless_signalled(signals, sleep_for(std::chrono::hours(1)), std::move(at_once),
                                          std::move(aborted));
}

TEST(ShutdownSignals, RunUnlessSignalledAbortsTheTaskAndReportsTheSignal) {
  Runtime runtime(2);
  auto reported = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(runtime.block_on(run_until_signalled(reported)), SIGTERM);
  EXPECT_EQ(reported->load(), SIGTERM);
}

// Each signal is counted, by a listener of its own beside the one that waits.
TEST(ShutdownSignals, CountShutdownSignalsCountsEachBesideAWaitingListener) {
  Runtime runtime(2);
  const unsigned counted = runtime.block_on([]() -> Task<unsigned> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    ShutdownSignals signals(executor);
    const auto count = count_shutdown_signals(executor);
    if (count() != 0) co_return 99;  // nothing was sent yet
    for (const int number : {SIGTERM, SIGINT}) {
      const unsigned before = count();
      std::raise(number);
      static_cast<void>(co_await signals.wait());
      for (int i = 0; i < 6000 && count() == before; ++i) co_await sleep_for(10ms);
    }
    co_return count();
  }());
  EXPECT_EQ(counted, 2u);
}

// Blocked for good on the calling thread: a signal sent meanwhile waits there,
// pending, for the listener that comes later, even with SIGINT ignored, as a
// script's background job inherits it: the listener's handler replaces the
// inherited SIG_IGN.
TEST(HoldShutdownSignals, ASignalSentWhileHeldReachesTheLaterListenerOverAnIgnoredAction) {
  struct sigaction former {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &former), 0);
  sigset_t former_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &former_mask), 0);
  std::expected<int, std::string> received = std::unexpected("not received");
  {
    hold_shutdown_signals();
    Runtime runtime(2);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    ASSERT_TRUE(::sigismember(&pending, SIGINT)) << "the held signal was not kept";
    received = runtime.block_on([]() -> Task<std::expected<int, std::string>> {
      ShutdownSignals signals(co_await boost::asio::this_coro::executor);
      signals.receive_on_this_thread();
      co_return co_await signals.wait();
    }());
  }
  // The test process's own end of the hold: the agent's lasts until it exits.
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &former_mask, &mask), 0);
  ::sigaction(SIGINT, &former, nullptr);
  EXPECT_TRUE(::sigismember(&mask, SIGTERM)) << "the hold ended";
  EXPECT_TRUE(::sigismember(&mask, SIGINT)) << "the hold ended";
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(*received, SIGINT);
}

// A listener given to the runtime takes the signals once its owner is gone,
// until the runtime is destroyed, also after the runtime's threads have ended:
// none of them meets the default action, which would end this test process.
// Last in this file: what it raises after the shutdown is never read.
TEST(ShutdownSignals, AKeptListenerTakesTheSignalsUntilTheRuntimeIsDestroyed) {
  struct sigaction action {};
  {
    Runtime runtime(2);
    runtime.block_on([]() -> Task<void> {
      const Executor executor = co_await boost::asio::this_coro::executor;
      static_cast<void>(keep_until_runtime_ends(executor, std::make_unique<ShutdownSignals>(executor)));
    }());
    for (const int number : {SIGINT, SIGTERM}) {
      ASSERT_EQ(::sigaction(number, nullptr, &action), 0);
      EXPECT_NE(action.sa_handler, SIG_DFL) << number;
      std::raise(number);
    }
    EXPECT_TRUE(runtime.shut_down_within(kSafetyBound));
    for (const int number : {SIGINT, SIGTERM}) std::raise(number);
  }
  for (const int number : {SIGINT, SIGTERM}) {
    ASSERT_EQ(::sigaction(number, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << number;
  }
}

}  // namespace
}  // namespace zyr::runtime
