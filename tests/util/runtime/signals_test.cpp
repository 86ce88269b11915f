#include <csignal>
#include <expected>
#include <string>

#include <gtest/gtest.h>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace zyr::runtime
