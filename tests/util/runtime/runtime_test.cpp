/*
 * Tests Runtime and the task primitives: block_on returning or rethrowing the root's result, spawn
 * with TaskHandle wait, abort and is_finished, thread use before and after the first spawn,
 * logging of exceptions that escape spawned tasks, and what runtime destruction does to suspended
 * tasks and running blocking jobs. The abort tests wait for a task to start through await_future,
 * abort it, then read RaiseOnDestroy flags to show that its frame was unwound rather than resumed.
 */
#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "util/runtime/runtime.hpp"
#include "util/runtime/runtime_test_helpers.hpp"

namespace zyr::runtime {
namespace {

using namespace std::chrono_literals;
using testing::await_future;
using testing::Flag;
using testing::make_flag;
using testing::RaiseOnDestroy;

Task<int> answer() {
  co_return 42;
}
// The result is move-only, so block_on must hand the root's value out by moving it.
Task<std::unique_ptr<int>> boxed(int value) {
  co_return std::make_unique<int>(value);
}
Task<void> nothing() {
  co_return;
}
Task<int> failing() {
  // Suspends once, so the exception is thrown after the coroutine has been resumed by the executor
  // rather than during its first run.
  co_await sleep_for(0s);
  throw std::runtime_error("root failed");
}

TEST(BlockOn, ReturnsTheRootValue) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(answer()), 42);
  EXPECT_EQ(*runtime.block_on(boxed(7)), 7);
  runtime.block_on(nothing());
}

TEST(BlockOn, RethrowsWhatEscapesTheRoot) {
  Runtime runtime(2);
  try {
    runtime.block_on(failing());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "root failed");
  }
  // A failed root leaves the runtime usable for a later block_on.
  EXPECT_EQ(runtime.block_on(answer()), 42);  // still usable
}

TEST(Runtime, BuildGivesAWorkingRuntime) {
  auto runtime = Runtime::build();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ((*runtime)->block_on(answer()), 42);
}

Task<void> set_flag(Flag flag) {
  co_await sleep_for(0s);
  flag->store(true);
}

TEST(Spawn, RunsTheTaskAndWaitCompletesWhenItEnds) {
  Runtime runtime(2);
  auto done = make_flag();
  const bool finished = runtime.block_on([](Executor executor, Flag done) -> Task<bool> {
    TaskHandle handle = spawn(executor, set_flag(done));
    co_await handle.wait();
    // Waiting again on a handle that has finished completes instead of hanging.
    co_await handle.wait();  // a second wait completes too
    co_return handle.is_finished();
  }(runtime.executor(), done));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(done->load());
}

// Until a task is spawned the root is the only task, and one thread runs it.
TEST(Runtime, RunsTheRootOnOneThreadUntilTheFirstSpawn) {
  // Four workers, yet all 50 iterations, across both yield_now and zero-length sleeps, are
  // expected to run on the same thread while nothing has been spawned.
  Runtime runtime(4);
  const auto threads = runtime.block_on([]() -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen;
    for (int i = 0; i < 50; ++i) {
      seen.push_back(std::this_thread::get_id());
      co_await yield_now();
      co_await sleep_for(0s);
    }
    co_return seen;
  }());
  ASSERT_EQ(threads.size(), 50u);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 50);
}

// Holds its thread at the gate until all parties are there.
Task<void> hold_thread(std::shared_ptr<testing::Gate> gate, Flag met) {
  // Without this suspension, arrive_and_wait would block the root's own thread inside the first
  // spawn, before the second task exists.
  co_await sleep_for(0s);  // spawn runs a task inline up to its first suspension
  met->store(gate->arrive_and_wait());
}

// From the first spawn on, every worker runs: three tasks that each block
// their thread all run at once on a runtime of three.
TEST(Spawn, TheFirstSpawnStartsEveryWorker) {
  Runtime runtime(3);
  auto gate = std::make_shared<testing::Gate>(3);
  auto first = make_flag();
  auto second = make_flag();
  const bool root_met = runtime.block_on(
      [](Executor executor, std::shared_ptr<testing::Gate> gate, Flag first, Flag second) -> Task<bool> {
        TaskHandle a = spawn(executor, hold_thread(gate, first));
        TaskHandle b = spawn(executor, hold_thread(gate, second));
        // The root is the third party. The gate opens only if the two spawned tasks hold two other
        // workers at the same moment, which needs all three threads running.
        const bool met = gate->arrive_and_wait();
        co_await a.wait();
        co_await b.wait();
        co_return met;
      }(runtime.executor(), gate, first, second));
  EXPECT_TRUE(root_met);
  EXPECT_TRUE(first->load());
  EXPECT_TRUE(second->load());
}

TEST(Spawn, EmptyHandleIsFinished) {
  Runtime runtime(1);
  // A default-constructed handle has no task: abort does nothing, it counts as finished, and wait
  // completes at once.
  TaskHandle empty;
  empty.abort();
  EXPECT_TRUE(empty.is_finished());
  runtime.block_on(empty.wait());
}

// Sleeps "forever" (the largest duration must not wrap into the past).
Task<void> sleeper(Flag destroyed, Flag woke, std::shared_ptr<std::promise<void>> started) {
  RaiseOnDestroy guard(destroyed);
  started->set_value();
  // woke stays false only if this sleep is still pending when the abort arrives.
  co_await sleep_for(std::chrono::nanoseconds::max());
  woke->store(true);
}

TEST(Abort, AtATimerEndsTheTaskAndRunsItsDestructors) {
  struct Case {
    const char* name;
    bool from_another_thread;
  };
  for (const Case c : {Case{"from a task", false}, Case{"from a plain thread", true}}) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2);
    auto destroyed = make_flag();
    auto woke = make_flag();
    auto started = std::make_shared<std::promise<void>>();
    std::shared_future<void> started_future = started->get_future().share();
    const bool finished = runtime.block_on(
        [](Executor executor, Flag destroyed, Flag woke, std::shared_ptr<std::promise<void>> started,
           std::shared_future<void> started_future, bool from_another_thread) -> Task<bool> {
          TaskHandle handle = spawn(executor, sleeper(destroyed, woke, started));
          if (!co_await await_future(started_future)) co_return false;
          if (from_another_thread) {
            // The handle is copied into a plain thread, which aborts and is joined before the root
            // waits, so abort is exercised from outside every runtime thread.
            std::thread([handle] { handle.abort(); }).join();
          } else {
            handle.abort();
          }
          // Completes once the aborted task is gone, so destroyed is already set when block_on
          // returns.
          co_await handle.wait();
          co_return handle.is_finished();
        }(runtime.executor(), destroyed, woke, started, started_future, c.from_another_thread));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(destroyed->load());
    EXPECT_FALSE(woke->load());
  }
}

// Shared between the test and the stubborn task. They are atomic because the task and its blocking
// job may run on other threads than the test.
struct StubbornFlags {
  std::atomic<bool> caught_first{false};
  std::atomic<bool> caught_second{false};
  std::atomic<bool> blocking_job_ran{false};
  std::atomic<bool> reached_end{false};
};

// Catches the cancellation and tries to go on: every later co_await throws.
Task<void> stubborn(std::shared_ptr<StubbornFlags> flags, Flag destroyed,
                    std::shared_ptr<std::promise<void>> started) {
  RaiseOnDestroy guard(destroyed);
  try {
    started->set_value();
    // The abort arrives as an exception at this await; catching it does not clear the
    // cancellation.
    co_await sleep_for(1h);
  } catch (const std::exception&) {
    flags->caught_first = true;
  }
  try {
    // Even a zero-length sleep throws, because the task stays cancelled.
    co_await sleep_for(0s);
  } catch (const std::exception&) {
    flags->caught_second = true;
  }
  auto job = [flags] { flags->blocking_job_ran = true; };
  try {
    // The await fails without ever running the job, so blocking_job_ran stays false.
    co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  // Nothing catches this one, so the task ends here with reached_end unset and its frame unwound.
  co_await sleep_for(0s);
  flags->reached_end = true;
}

TEST(Abort, CatchingTheCancellationDoesNotLetTheTaskContinue) {
  Runtime runtime(2);
  auto flags = std::make_shared<StubbornFlags>();
  auto destroyed = make_flag();
  auto started = std::make_shared<std::promise<void>>();
  std::shared_future<void> started_future = started->get_future().share();
  runtime.block_on([](Executor executor, std::shared_ptr<StubbornFlags> flags, Flag destroyed,
                      std::shared_ptr<std::promise<void>> started,
                      std::shared_future<void> started_future) -> Task<void> {
    TaskHandle handle = spawn(executor, stubborn(flags, destroyed, started));
    if (!co_await await_future(started_future)) co_return;
    handle.abort();
    co_await handle.wait();
  }(runtime.executor(), flags, destroyed, started, started_future));
  EXPECT_TRUE(flags->caught_first);
  EXPECT_TRUE(flags->caught_second);
  EXPECT_FALSE(flags->blocking_job_ran);
  EXPECT_FALSE(flags->reached_end);
  EXPECT_TRUE(destroyed->load());
}

Task<void> wait_for(TaskHandle other, Flag destroyed, std::shared_ptr<std::promise<void>> started) {
  RaiseOnDestroy guard(destroyed);
  started->set_value();
  co_await other.wait();
}

TEST(Abort, EndsAWaitOnAnotherTaskWhichKeepsRunning) {
  Runtime runtime(2);
  auto waiter_destroyed = make_flag();
  auto sleeper_destroyed = make_flag();
  auto woke = make_flag();
  auto started = std::make_shared<std::promise<void>>();
  auto sleeper_started = std::make_shared<std::promise<void>>();
  std::shared_future<void> started_future = started->get_future().share();
  const bool sleeper_alive = runtime.block_on([](Executor executor, Flag waiter_destroyed,
                                                 Flag sleeper_destroyed, Flag woke,
                                                 std::shared_ptr<std::promise<void>> started,
                                                 std::shared_ptr<std::promise<void>> sleeper_started,
                                                 std::shared_future<void> started_future) -> Task<bool> {
    TaskHandle sleeping = spawn(executor, sleeper(sleeper_destroyed, woke, sleeper_started));
    // The waiter holds a copy of the sleeper's handle, and aborting the waiter ends only its own
    // wait.
    TaskHandle waiting = spawn(executor, wait_for(sleeping, waiter_destroyed, started));
    if (!co_await await_future(started_future)) co_return false;
    waiting.abort();
    co_await waiting.wait();
    // Read before the sleeper is aborted: it is still running after its waiter was ended.
    const bool alive = !sleeping.is_finished();
    // Ended afterwards, so the sleeper is not left suspended when block_on returns, and its
    // destroyed flag can be checked.
    sleeping.abort();
    co_await sleeping.wait();
    co_return alive;
  }(runtime.executor(), waiter_destroyed, sleeper_destroyed, woke, started, sleeper_started, started_future));
  EXPECT_TRUE(waiter_destroyed->load());
  EXPECT_TRUE(sleeper_alive);
  EXPECT_TRUE(sleeper_destroyed->load());
}

using zyr::testing::CapturedLog;

Task<void> throws_std() {
  co_await sleep_for(0s);
  throw std::runtime_error("disk on fire");
}
Task<void> throws_other() {
  co_await sleep_for(0s);
  throw 17;
}

TEST(Spawn, AnEscapingExceptionIsLoggedAndEndsOnlyThatTask) {
  const CapturedLog log("info");
  Runtime runtime(2);
  const int after = runtime.block_on([](Executor executor) -> Task<int> {
    TaskHandle first = spawn(executor, throws_std());
    TaskHandle second = spawn(executor, throws_other());
    co_await first.wait();
    co_await second.wait();
    co_return first.is_finished() && second.is_finished() ? 1 : 0;
  }(runtime.executor()));
  EXPECT_EQ(after, 1);
  std::vector<std::string> lines = log.lines();
  // The two tasks may fail in either order on two workers, so sorting makes the comparison
  // order-free. A std::exception logs its what() text; anything else logs "unknown exception".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"ERROR zyr_agent::runtime: Spawned task failed: disk on fire",
                                      "ERROR zyr_agent::runtime: Spawned task failed: unknown exception"}));
}

TEST(Spawn, AnAbortedTaskIsNotLogged) {
  const CapturedLog log("info");
  Runtime runtime(2);
  runtime.block_on([](Executor executor) -> Task<void> {
    // The Task from sleep_for is spawned directly. An aborted task ends without logging, unlike
    // one that throws.
    TaskHandle handle = spawn(executor, sleep_for(1h));
    handle.abort();
    co_await handle.wait();
  }(runtime.executor()));
  EXPECT_TRUE(log.lines().empty());
}

Task<void> blocked_job(Flag finished, std::shared_ptr<std::promise<void>> started,
                       std::shared_future<void> release) {
  auto job = [finished, started, release] {
    started->set_value();
    release.wait_for(testing::kSafetyBound);
    finished->store(true);
  };
  co_await spawn_blocking(std::move(job));
}

TEST(Runtime, DestructionDestroysSuspendedTasksAndWaitsForRunningJobs) {
  auto destroyed = make_flag();
  auto woke = make_flag();
  auto job_finished = make_flag();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> release_future = release->get_future().share();
  std::thread releaser;
  {
    Runtime runtime(2);
    auto sleeper_started = std::make_shared<std::promise<void>>();
    auto job_started = std::make_shared<std::promise<void>>();
    std::future<void> sleeper_started_future = sleeper_started->get_future();
    std::future<void> job_started_future = job_started->get_future();
    spawn(runtime.executor(), sleeper(destroyed, woke, sleeper_started));
    spawn(runtime.executor(), blocked_job(job_finished, job_started, release_future));
    // Both must have started before the runtime is destroyed, so the destructor meets one
    // suspended task and one running job.
    sleeper_started_future.wait();
    job_started_future.wait();
    // Released while the destructor is (or soon will be) waiting for the job.
    releaser = std::thread([release] { release->set_value(); });
  }
  // The runtime's scope has ended, so its destructor has returned, which it could do only after
  // the released job finished.
  releaser.join();
  // The sleeper was destroyed without waking, and the job ran to its end.
  EXPECT_TRUE(destroyed->load());
  EXPECT_FALSE(woke->load());
  EXPECT_TRUE(job_finished->load());
}

}  // namespace
}  // namespace zyr::runtime
