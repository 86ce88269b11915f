/*
 * Tests spawn_blocking: a job's value or exception reaches the awaiting task, the task resumes on
 * its own executor once the job's captures are released, an abort ends the await without stopping
 * the job, and the pool runs more jobs at once than the runtime has workers. Each test drives
 * coroutines through Runtime::block_on and coordinates threads with promises, flags and the shared
 * Gate. Every wait is bounded by kSafetyBound.
 */
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/runtime/runtime.hpp"
#include "util/runtime/runtime_test_helpers.hpp"

namespace zyr::runtime {
namespace {

using testing::await_future;
using testing::Flag;
using testing::Gate;
using testing::is_ready;
using testing::make_flag;
using testing::RaiseOnDestroy;

TEST(SpawnBlocking, GivesTheJobsValue) {
  Runtime runtime(2);
  // spawn_blocking yields an expected-like result, either the job's value or a join error, and
  // block_on hands it back unchanged.
  auto result = runtime.block_on(spawn_blocking([] { return std::string("from the pool"); }));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, "from the pool");

  auto ran = make_flag();
  // A job that returns void still gives a result whose has_value marks completion, and the flag
  // shows that the job body actually ran before the await returned.
  auto done = runtime.block_on(spawn_blocking([ran] { ran->store(true); }));
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(ran->load());
}

TEST(SpawnBlocking, AnExceptionBecomesAJoinError) {
  struct Case {
    const char* name;
    std::function<int()> job;
    std::string message;
  };
  // A std::exception keeps its what() text as the message. Any other thrown type, here an int, is
  // reported as "unknown exception". display() is expected to give the same text as message.
  const std::vector<Case> cases = {
      {"std exception", []() -> int { throw std::runtime_error("connection reset"); }, "connection reset"},
      {"other exception", []() -> int { throw 3; }, "unknown exception"},
  };
  Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runtime.block_on(spawn_blocking(c.job));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().display(), c.message);
  }
}

TEST(SpawnBlocking, ResumesOnTheTasksOwnExecutorAfterTheCapturesAreGone) {
  Runtime runtime(2);
  const bool ok = runtime.block_on([]() -> Task<bool> {
    const Executor before = co_await boost::asio::this_coro::executor;
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    // After the move the job alone owns the token, so watch expires only once the job object has
    // been destroyed.
    auto job = [token = std::move(token)] { return *token + 1; };
    auto result = co_await spawn_blocking(std::move(job));
    const Executor after = co_await boost::asio::this_coro::executor;
    // Checks three things: 1 + 1 came back, the coroutine resumed on the executor it started on
    // rather than on a pool thread, and the job's captures were already released by then.
    co_return result == 2 && before == after&& watch.expired();
  }());
  EXPECT_TRUE(ok);
}

Task<void> awaits_blocked_job(Flag destroyed, Flag resumed, std::shared_ptr<std::promise<void>> job_started,
                              std::shared_future<void> release,
                              std::shared_ptr<std::promise<void>> job_finished) {
  // Its destruction marks that the abort unwound this coroutine's frame.
  RaiseOnDestroy guard(destroyed);
  auto job = [job_started, release, job_finished] {
    job_started->set_value();
    release.wait_for(testing::kSafetyBound);
    job_finished->set_value();
    return 5;
  };
  co_await spawn_blocking(std::move(job));
  // Reached only if the await completed normally, which the abort test expects never to happen.
  resumed->store(true);
}

TEST(SpawnBlocking, AbortEndsTheAwaitWhileTheJobRunsToItsEnd) {
  Runtime runtime(2);
  auto destroyed = make_flag();
  auto resumed = make_flag();
  auto job_started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto job_finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> started_future = job_started->get_future().share();
  std::shared_future<void> release_future = release->get_future().share();
  std::shared_future<void> finished_future = job_finished->get_future().share();
  struct Seen {
    bool ended_while_job_blocked = false;
    bool job_ran_to_its_end = false;
  };
  const Seen seen = runtime.block_on(
      [](Executor executor, Flag destroyed, Flag resumed, std::shared_ptr<std::promise<void>> job_started,
         std::shared_future<void> started_future, std::shared_ptr<std::promise<void>> release,
         std::shared_future<void> release_future, std::shared_ptr<std::promise<void>> job_finished,
         std::shared_future<void> finished_future) -> Task<Seen> {
        Seen seen;
        TaskHandle handle = spawn(
            executor, awaits_blocked_job(destroyed, resumed, job_started, release_future, job_finished));
        // Waiting on the blocking pool keeps this coroutine off an io thread. If the job never
        // started within the bound, the default Seen fails both checks.
        if (!co_await await_future(started_future)) co_return seen;
        handle.abort();
        co_await handle.wait();  // would last until the release if the await did not end at once
        // The job is still blocked on release at this point, so a finished handle with
        // job_finished unset shows that the await ended before the job did.
        seen.ended_while_job_blocked = handle.is_finished() && !is_ready(finished_future);
        release->set_value();
        // The job keeps running after the abort, so releasing it must still let it set
        // job_finished.
        seen.job_ran_to_its_end = co_await await_future(finished_future);
        co_return seen;
      }(runtime.executor(), destroyed, resumed, job_started, started_future, release, release_future,
                                                   job_finished, finished_future));
  EXPECT_TRUE(seen.ended_while_job_blocked);
  EXPECT_TRUE(seen.job_ran_to_its_end);
  EXPECT_TRUE(destroyed->load());
  EXPECT_FALSE(resumed->load());
}

TEST(SpawnBlocking, ThePoolGrowsBeyondTheWorkerCount) {
  // Every job waits until all have started: with a fixed pool smaller than the
  // number of jobs they could never all meet.
  constexpr int kJobs = 64;
  // Two workers but kJobs blocking jobs that must all be blocked at once: all 64 reach the gate
  // only if the pool starts a thread for each waiting job.
  Runtime runtime(2);
  auto gate = std::make_shared<Gate>(kJobs);
  auto met = std::make_shared<std::atomic<int>>(0);
  runtime.block_on(
      [](Executor executor, std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> met) -> Task<void> {
        std::vector<TaskHandle> handles;
        for (int i = 0; i < kJobs; ++i) {
          handles.push_back(spawn(
              executor, [](std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> met) -> Task<void> {
                auto meet = [gate] { return gate->arrive_and_wait(); };
                auto passed = co_await spawn_blocking(std::move(meet));
                // A join error or a gate timeout leaves met short of kJobs, which fails the final
                // check.
                if (passed.value_or(false)) ++*met;
              }(gate, met)));
        }
        for (const auto& handle : handles) co_await handle.wait();
      }(runtime.executor(), gate, met));
  EXPECT_EQ(met->load(), kJobs);
}

}  // namespace
}  // namespace zyr::runtime
