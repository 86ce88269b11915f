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

// A thread the pool starts is in the list as soon as submit returns.
std::ptrdiff_t threads_of_this_process() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator{});
}

std::thread::id wait_for(std::future<std::thread::id>& future) {
  return future.wait_for(kSafetyBound) == std::future_status::ready ? future.get() : std::thread::id{};
}

// The first job signals that it runs and then blocks until released; the test
// submits a second job meanwhile and sees whether that starts a thread and
// which thread runs it.
class TwoJobs {
 public:
  // Submits the first job, waits until it runs, then submits the second; gives
  // how many threads the second submit started.
  std::ptrdiff_t submit_second_while_first_runs(bool first_is_finishing) {
    auto released = release_first_.get_future().share();
    const bool first_queued = pool_.submit([this, first_is_finishing, released]() noexcept {
      if (first_is_finishing) BlockingPool::this_job_is_finishing();
      first_runs_.set_value(std::this_thread::get_id());
      released.wait_for(kSafetyBound);
    });
    EXPECT_TRUE(first_queued);
    first_thread_ = wait_for(first_ran_);
    const auto threads_before = threads_of_this_process();
    EXPECT_TRUE(pool_.submit([this]() noexcept { second_runs_.set_value(std::this_thread::get_id()); }));
    return threads_of_this_process() - threads_before;
  }
  void release_first() { release_first_.set_value(); }
  // The second job's thread once it ran; no thread when it did not.
  std::thread::id second_thread() { return wait_for(second_ran_); }
  std::thread::id first_thread() const { return first_thread_; }

 private:
  std::promise<std::thread::id> first_runs_;
  std::future<std::thread::id> first_ran_ = first_runs_.get_future();
  std::promise<void> release_first_;
  std::promise<std::thread::id> second_runs_;
  std::future<std::thread::id> second_ran_ = second_runs_.get_future();
  std::thread::id first_thread_;
  // Last, so that the pool is joined before the promises go.
  boost::asio::io_context context_;
  BlockingPool& pool_ = boost::asio::use_service<BlockingPool>(context_);
};

TEST(BlockingPool, AJobSubmittedWhileAnotherFinishesWaitsForItsThread) {
  TwoJobs jobs;
  EXPECT_EQ(jobs.submit_second_while_first_runs(/*first_is_finishing=*/true), 0)
      << "the pool started a thread";
  jobs.release_first();
  const auto second_thread = jobs.second_thread();
  ASSERT_NE(second_thread, std::thread::id{}) << "the second job never ran";
  EXPECT_EQ(second_thread, jobs.first_thread());
}

TEST(BlockingPool, AJobSubmittedWhileAnotherRunsGetsAThreadOfItsOwn) {
  TwoJobs jobs;
  EXPECT_EQ(jobs.submit_second_while_first_runs(/*first_is_finishing=*/false), 1);
  // Runs while the first still blocks.
  const auto second_thread = jobs.second_thread();
  jobs.release_first();
  ASSERT_NE(second_thread, std::thread::id{}) << "the second job waited for the first";
  EXPECT_NE(second_thread, jobs.first_thread());
}

}  // namespace
}  // namespace zyr::runtime::detail
