#include <cstddef>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "util/runtime/blocking_pool.hpp"
#include "util/runtime/runtime_test_helpers.hpp"

namespace zyr::runtime::detail {
namespace {

using testing::kSafetyBound;

// The first job signals that it runs and then blocks until released; the test
// submits a second job meanwhile and sees which thread runs it.
struct TwoJobs {
  std::promise<std::thread::id> first_runs;
  std::promise<void> release_first;
  std::promise<std::thread::id> second_runs;
  // Last, so that the pool is joined before the promises go.
  boost::asio::io_context context;
  BlockingPool& pool = boost::asio::use_service<BlockingPool>(context);

  void submit_first(bool finishing) {
    auto released = release_first.get_future().share();
    ASSERT_TRUE(pool.submit([this, finishing, released] {
      if (finishing) BlockingPool::this_job_is_finishing();
      first_runs.set_value(std::this_thread::get_id());
      released.wait_for(kSafetyBound);
    }));
  }
  void submit_second() {
    ASSERT_TRUE(pool.submit([this] { second_runs.set_value(std::this_thread::get_id()); }));
  }
};

// A thread the pool starts is in the list as soon as submit returns.
std::ptrdiff_t threads_of_this_process() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator{});
}

std::thread::id wait_for(std::future<std::thread::id>& future) {
  return future.wait_for(kSafetyBound) == std::future_status::ready ? future.get() : std::thread::id{};
}

TEST(BlockingPool, AJobSubmittedWhileAnotherFinishesWaitsForItsThread) {
  TwoJobs jobs;
  auto first = jobs.first_runs.get_future();
  auto second = jobs.second_runs.get_future();
  jobs.submit_first(/*finishing=*/true);
  const auto first_thread = wait_for(first);
  const auto threads_before = threads_of_this_process();
  jobs.submit_second();
  EXPECT_EQ(threads_of_this_process(), threads_before) << "the pool started a thread";
  jobs.release_first.set_value();
  const auto second_thread = wait_for(second);
  ASSERT_NE(second_thread, std::thread::id{}) << "the second job never ran";
  EXPECT_EQ(second_thread, first_thread);
}

TEST(BlockingPool, AJobSubmittedWhileAnotherRunsGetsAThreadOfItsOwn) {
  TwoJobs jobs;
  auto first = jobs.first_runs.get_future();
  auto second = jobs.second_runs.get_future();
  jobs.submit_first(/*finishing=*/false);
  const auto first_thread = wait_for(first);
  const auto threads_before = threads_of_this_process();
  jobs.submit_second();
  EXPECT_EQ(threads_of_this_process(), threads_before + 1);
  // Runs while the first still blocks.
  const auto second_thread = wait_for(second);
  jobs.release_first.set_value();
  ASSERT_NE(second_thread, std::thread::id{}) << "the second job waited for the first";
  EXPECT_NE(second_thread, first_thread);
}

}  // namespace
}  // namespace zyr::runtime::detail
