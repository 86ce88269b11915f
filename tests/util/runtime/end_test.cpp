// The end of the process: every spawned task ends, with what it spawned and
// the blocking work it leaves, before the root task's last work.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "util/runtime/end.hpp"
#include "util/runtime/runtime.hpp"
#include "util/runtime/runtime_test_helpers.hpp"

namespace zyr::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Flag;
using testing::kSafetyBound;
using testing::make_flag;
using testing::RaiseOnDestroy;

// Sleeps a day so that only end_spawned_tasks can end it; the guard records that its frame was
// destroyed.
Task<void> sleep_long(Flag destroyed) {
  RaiseOnDestroy guard(destroyed);
  co_await sleep_for(24h);
}

// Spawns a child of its own, then sleeps.
Task<void> parent(Flag destroyed, Flag child_destroyed, std::shared_ptr<std::promise<void>> spawned) {
  RaiseOnDestroy guard(destroyed);
  // The child is spawned from inside a spawned task, so the test expects end_spawned_tasks to
  // reach tasks beyond those spawned from outside and destroy both frames.
  spawn(co_await boost::asio::this_coro::executor, sleep_long(child_destroyed));
  spawned->set_value();
  co_await sleep_for(24h);
}

TEST(EndSpawnedTasks, EndsEveryTaskAndTheTasksTheySpawned) {
  Runtime runtime(2);
  auto parent_destroyed = make_flag();
  auto child_destroyed = make_flag();
  auto spawned = std::make_shared<std::promise<void>>();
  std::future<void> spawned_future = spawned->get_future();
  const TaskHandle handle = spawn(runtime.executor(), parent(parent_destroyed, child_destroyed, spawned));
  ASSERT_EQ(spawned_future.wait_for(kSafetyBound), std::future_status::ready);
  // True means every task ended within the bound.
  EXPECT_TRUE(runtime.block_on(end_spawned_tasks(kSafetyBound)));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(parent_destroyed->load());
  EXPECT_TRUE(child_destroyed->load());
}

Task<void> raise(Flag ran) {
  ran->store(true);
  co_return;
}

TEST(EndSpawnedTasks, NothingSpawnedAfterwardsRuns) {
  auto ran = make_flag();
  {
    Runtime runtime(2);
    EXPECT_TRUE(runtime.block_on(end_spawned_tasks(kSafetyBound)));
    // After end_spawned_tasks, spawn returns a handle that is already finished and never runs the
    // task, so ran stays false even once the runtime is destroyed.
    const TaskHandle late = spawn(runtime.executor(), raise(ran));
    EXPECT_TRUE(late.is_finished());
    runtime.block_on(late.wait());
  }
  EXPECT_FALSE(ran->load());
}

// Awaits a job that runs until it is asked to stop.
Task<void> await_job(Flag job_returned, std::shared_ptr<std::promise<void>> started) {
  auto job = [job_returned, started] {
    started->set_value();
    // The loop returns as soon as stop_requested() turns true, and gives up after kSafetyBound so
    // that a runtime which never asks still lets the test end.
    const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
    while (!stop_requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    job_returned->store(true);
  };
  co_await spawn_blocking(std::move(job));
}

TEST(EndSpawnedTasks, WaitsForTheBlockingJobsTheAbortedTasksLeave) {
  Runtime runtime(2);
  auto job_returned = make_flag();
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> started_future = started->get_future();
  spawn(runtime.executor(), await_job(job_returned, started));
  ASSERT_EQ(started_future.wait_for(kSafetyBound), std::future_status::ready);
  // The task is aborted, but its job runs on. A true result comes only after the job has been
  // asked to stop and has returned, so job_returned is already set.
  EXPECT_TRUE(runtime.block_on(end_spawned_tasks(kSafetyBound)));
  EXPECT_TRUE(job_returned->load());
}

// The job ignores the request to stop and returns only when released.
Task<void> await_stubborn_job(std::shared_future<void> release, std::shared_ptr<std::promise<void>> started) {
  // Never checks stop_requested(), so it outlasts any grace shorter than its release.
  auto job = [release, started] {
    started->set_value();
    release.wait_for(kSafetyBound);
  };
  co_await spawn_blocking(std::move(job));
}

TEST(EndSpawnedTasks, GivesUpOnAJobThatOutlastsTheGrace) {
  auto release = std::make_shared<std::promise<void>>();
  Runtime runtime(2);
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> started_future = started->get_future();
  const TaskHandle handle =
      spawn(runtime.executor(), await_stubborn_job(release->get_future().share(), started));
  ASSERT_EQ(started_future.wait_for(kSafetyBound), std::future_status::ready);
  // With a 10ms grace and a job that ignores the stop request, end_spawned_tasks gives up and
  // returns false.
  EXPECT_FALSE(runtime.block_on(end_spawned_tasks(10ms)));
  runtime.block_on(handle.wait());  // the task ends all the same; its job runs on
  // release is declared before runtime, so it outlives the runtime's destruction, which waits for
  // running jobs; releasing here lets the job return first.
  release->set_value();
}

}  // namespace
}  // namespace zyr::runtime
