// A task spawned from inside another task runs beside it, not in turn with it.

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "util/runtime/runtime.hpp"
#include "util/runtime/runtime_test_helpers.hpp"

namespace zyr::runtime {
namespace {

Task<void> fulfil(std::shared_ptr<std::promise<void>> promise) {
  promise->set_value();
  co_return;
}

// Spawns a child with its own executor, then holds its thread until the child
// has run: only a child that does not share the spawner's strand can.
Task<bool> spawner_that_blocks() {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> ran = promise->get_future();
  auto child = fulfil(promise);
  const TaskHandle handle = spawn(executor, std::move(child));
  const bool in_time = ran.wait_for(testing::kSafetyBound) == std::future_status::ready;
  co_await handle.wait();
  co_return in_time;
}

TEST(SpawnFromTask, ChildRunsWhileTheSpawnerHoldsItsThread) {
  Runtime runtime(2);
  EXPECT_TRUE(runtime.block_on(spawner_that_blocks()));
}

Task<void> spawn_grandchild(std::shared_ptr<std::promise<bool>> result) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto inner = spawner_that_blocks();
  auto wrapper = [](Task<bool> task, std::shared_ptr<std::promise<bool>> out) -> Task<void> {
    out->set_value(co_await std::move(task));
  };
  auto wrapped = wrapper(std::move(inner), result);
  spawn(executor, std::move(wrapped));
  co_return;
}

TEST(SpawnFromTask, ChildOfASpawnedTaskRunsBesideItToo) {
  Runtime runtime(2);
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> done = result->get_future();
  runtime.block_on(spawn_grandchild(result));
  ASSERT_EQ(done.wait_for(testing::kSafetyBound), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace zyr::runtime
