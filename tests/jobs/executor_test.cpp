/*
 * Tests `execute_job`, which runs a `ScheduledJob` as one transfer record on a `TransferQueue`.
 * Each attempt gets a handler through `options.make_handler`, runs the pre-transfer hook, then
 * either completes the record or marks it failed, runs the on-failure hook and, for a transient
 * error, sleeps a doubling backoff before retrying. A final failure moves the record to the dead
 * letters. Most cases drive the scripted handler from the fakes header, whose clock records sleeps
 * without sleeping. The "local", "file" and "bridge" cases reach the real handlers with temporary
 * files. The helpers `is_transient_error`, `retry_backoff_ms` and `format_wait` are tested
 * directly at the end.
 */
#include "jobs/executor.hpp"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/throttle.hpp"
#include "jobs/executor_fakes.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace zyr::jobs {
namespace {

namespace fs = std::filesystem;
namespace protocols = core::protocols;
using namespace std::chrono_literals;
using core::TransferStatus;
using protocols::TransferError;
using protocols::TransferResult;
using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

using namespace zyr::jobs::fakes;
using zyr::testing::CapturedLog;

// Waits double per attempt from the backoff: 1000, 2000, 4000 for three retries. A non-transient
// error stops at once, with no "after N attempts" wording.
TEST(ExecuteJob, AttemptsRetriesAndOutcomes) {
  struct Case {
    std::string name;
    std::int32_t max_retries;
    std::uint64_t backoff_ms;
    std::vector<TransferResult> results;
    JobResult expected;
    std::size_t attempts;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // A default `TransferResult` is a success.
  const TransferResult ok{};
  const auto timeout = failed("Connection timeout");
  const auto auth = failed("Authentication failed");
  // A negative `max_retries` is refused before any record or attempt. With a base of max/2 ms,
  // even the first wait is too long for nanoseconds, so both recorded sleeps clamp to
  // `nanoseconds::max()`.
  const std::vector<Case> cases = {
      {"success at once", 3, 1000, {ok}, kJobId, 1, {}},
      {"transient then success", 3, 1000, {timeout, ok}, kJobId, 2, {1000ms}},
      {"transient on every attempt",
       3,
       1000,
       {timeout},
       std::unexpected("Transfer failed after 4 attempts: Transfer failed: Connection timeout"),
       4,
       {1000ms, 2000ms, 4000ms}},
      {"not transient",
       3,
       1000,
       {auth},
       std::unexpected("Transfer failed: Transfer failed: Authentication failed"),
       1,
       {}},
      {"transient then not transient",
       3,
       1000,
       {timeout, auth},
       std::unexpected("Transfer failed: Transfer failed: Authentication failed"),
       2,
       {1000ms}},
      {"no retries",
       0,
       1000,
       {timeout},
       std::unexpected("Transfer failed: Transfer failed: Connection timeout"),
       1,
       {}},
      {"one retry",
       1,
       1500,
       {timeout},
       std::unexpected("Transfer failed after 2 attempts: Transfer failed: Connection timeout"),
       2,
       {1500ms}},
      {"zero backoff",
       2,
       0,
       {timeout},
       std::unexpected("Transfer failed after 3 attempts: Transfer failed: Connection timeout"),
       3,
       {0ns, 0ns}},
      {"negative max_retries",
       -1,
       1000,
       {ok},
       std::unexpected("Job execution failed: max retries exceeded"),
       0,
       {}},
      {"backoff saturates",
       2,
       std::numeric_limits<std::uint64_t>::max() / 2,
       {timeout},
       std::unexpected("Transfer failed after 3 attempts: Transfer failed: Connection timeout"),
       3,
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    // The script repeats its last result, so a single timeout fails every attempt.
    fakes.script->results = c.results;
    ScheduledJob job = fake_job();
    job.max_retries = c.max_retries;
    job.retry_backoff_ms = c.backoff_ms;
    auto queue = core::new_transfer_queue();
    EXPECT_EQ(execute(queue, job, std::nullopt, fakes.options()), c.expected);
    EXPECT_EQ(fakes.script->transfers, c.attempts);
    // Resumes stay at zero because the checkpoint offset stays 0.
    EXPECT_EQ(fakes.script->resumes, 0u) << "the checkpoint stays 0, so no attempt resumes";
    EXPECT_EQ(fakes.clock->sleep_lengths(), c.sleeps);

    // A run refused before any attempt leaves the queue with no records of any kind.
    if (c.attempts == 0) {
      EXPECT_EQ(queue->queue_stats(), core::QueueStats{});
    } else if (c.expected) {
      EXPECT_EQ(queue->get_transfer(kJobId).value()->status, TransferStatus::Completed);
      EXPECT_FALSE(queue->get_dead_letter(kJobId).value().has_value());
    } else {
      EXPECT_FALSE(queue->get_transfer(kJobId).value().has_value());
      const auto dead = queue->get_dead_letter(kJobId).value();
      ASSERT_TRUE(dead.has_value());
      EXPECT_EQ(dead->status, TransferStatus::DeadLetter);
      EXPECT_EQ(dead->error_message, "Max retries exceeded");
    }
  }
}

// Each retry logs a WARN, the checkpoint INFO and the DEBUG wait, in that order; waits of 1500 and
// 3000 ms print as 1.5s and 3s. A late success gets one INFO naming the attempt.
TEST(ExecuteJob, LogsEachRetryAndTheLateSuccessButNothingForAFinalFailure) {
  {
    CapturedLog log;
    Fakes fakes;
    fakes.script->results = {failed("Connection timeout"), failed("HTTP 503"), TransferResult{}};
    ScheduledJob job = fake_job();
    job.retry_backoff_ms = 1500;
    ASSERT_TRUE(execute(core::new_transfer_queue(), job, std::nullopt, fakes.options()).has_value());
    const std::string id = kJobId;
    EXPECT_EQ(
        executor_lines(log),
        (std::vector<std::string>{
            "WARN Job " + id +
                " attempt 1 failed with transient error: Transfer failed: Connection timeout. Retrying...",
            "INFO Saved checkpoint offset: 0 bytes for resume",
            "DEBUG Waiting 1.5s before retry...",
            "WARN Job " + id +
                " attempt 2 failed with transient error: Transfer failed: HTTP 503. Retrying...",
            "INFO Saved checkpoint offset: 0 bytes for resume",
            "DEBUG Waiting 3s before retry...",
            "INFO Job " + id + " succeeded on attempt 3",
        }));
  }
  {
    // A final non-transient failure writes no executor lines at all.
    CapturedLog log;
    Fakes fakes;
    fakes.script->results = {failed("Authentication failed")};
    ASSERT_FALSE(execute(core::new_transfer_queue(), fake_job(), std::nullopt, fakes.options()).has_value());
    EXPECT_EQ(executor_lines(log), std::vector<std::string>{});
  }
}

// A zero wait prints as "0ns", not "0ms" or "0s".
TEST(ExecuteJob, WaitsAreWrittenInTheCompactForm) {
  CapturedLog log;
  Fakes fakes;
  fakes.script->results = {failed("Connection timeout")};
  ScheduledJob job = fake_job();
  job.retry_backoff_ms = 0;
  job.max_retries = 1;
  ASSERT_FALSE(execute(core::new_transfer_queue(), job, std::nullopt, fakes.options()).has_value());
  const auto lines = executor_lines(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG Waiting 0ns before retry..."), lines.end());
}

// Snapshots of the record taken inside each transfer show the second attempt running with no error
// message left over. The stats then count just one completed record, so the failed record of
// attempt 1 was replaced, not kept.
TEST(ExecuteJob, ARetryReplacesThePreviousAttemptsFailedRecord) {
  Fakes fakes;
  auto queue = core::new_transfer_queue();
  std::vector<core::Transfer> seen;
  fakes.script->results = {failed("Connection timeout"), TransferResult{}};
  fakes.script->during_transfer = [&] { seen.push_back(*queue->get_transfer(kJobId).value()); };
  ASSERT_EQ(execute(queue, fake_job(), std::nullopt, fakes.options()), JobResult(kJobId));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, TransferStatus::Running);
  EXPECT_EQ(seen[1].status, TransferStatus::Running);
  EXPECT_EQ(seen[1].error_message, std::nullopt);
  EXPECT_EQ(queue->queue_stats(), (core::QueueStats{.completed = 1}));
}

// The clock's sleep callback runs during the wait, when the record must already be Failed with the
// attempt number in its message.
TEST(ExecuteJob, AFailedAttemptIsMarkedFailedWithItsNumberBeforeTheWait) {
  Fakes fakes;
  auto queue = core::new_transfer_queue();
  std::optional<core::Transfer> before_second;
  fakes.script->results = {failed("Connection timeout"), failed("Authentication failed")};
  fakes.clock->on_sleep([&](std::size_t) { before_second = queue->get_transfer(kJobId).value(); });
  ASSERT_FALSE(execute(queue, fake_job(), std::nullopt, fakes.options()).has_value());
  ASSERT_TRUE(before_second.has_value());
  EXPECT_EQ(before_second->status, TransferStatus::Failed);
  EXPECT_EQ(before_second->error_message, "Attempt 1 failed: Transfer failed: Connection timeout");
}

// An upper-case UUID id is lower-cased, so it lands on `kJobId`. An id that is not a UUID gets a
// fresh 36-character id on each run, so two runs differ.
TEST(ExecuteJob, TheRecordIdIsTheJobsUuidInLowerCaseOrAFreshOne) {
  Fakes fakes;
  auto queue = core::new_transfer_queue();
  ScheduledJob job = fake_job();
  job.id = "5B3C1D7E-2A4F-4C6B-9D8E-0F1A2B3C4D5E";
  EXPECT_EQ(execute(queue, job, std::nullopt, fakes.options()), JobResult(kJobId));

  job.id = "nightly-backup";
  const auto first = execute(queue, job, std::nullopt, fakes.options());
  const auto second = execute(queue, job, std::nullopt, fakes.options());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->size(), 36u);
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, kJobId);
}

// A completed record with the same id does not block a second run of the job.
TEST(ExecuteJob, TwoRunsOfOneJobOnOneQueueBothRun) {
  Fakes fakes;
  auto queue = core::new_transfer_queue();
  EXPECT_EQ(execute(queue, fake_job(), std::nullopt, fakes.options()), JobResult(kJobId));
  EXPECT_EQ(execute(queue, fake_job(), std::nullopt, fakes.options()), JobResult(kJobId));
  EXPECT_EQ(fakes.script->transfers, 2u);
}

// A running record with the same id makes `add_transfer` fail, so no attempt starts and the
// existing record is left as it was.
TEST(ExecuteJob, ALiveRecordOfTheSameIdRefusesTheRunAndIsLeftAlone) {
  Fakes fakes;
  auto queue = core::new_transfer_queue();
  core::TransferRequest request;
  request.id = kJobId;
  core::Transfer live = core::transfer_from_request(request);
  ASSERT_TRUE(core::mark_started(live).has_value());
  ASSERT_TRUE(queue->add_transfer(live).has_value());

  EXPECT_EQ(execute(queue, fake_job(), std::nullopt, fakes.options()),
            JobResult(std::unexpect,
                      std::string("Failed to add transfer to queue: Protocol error: Transfer with ID ") +
                          kJobId + " already exists"));
  EXPECT_EQ(fakes.script->transfers, 0u);
  EXPECT_EQ(queue->get_transfer(kJobId).value(), live);
}

// Each early exit leaves the record Failed and sleeps no backoff. A second run with fresh fakes
// then succeeds, which shows that a failed record does not block the id.
TEST(ExecuteJob, EveryEarlyExitMarksItsRecordFailedSoTheJobRunsAgain) {
  struct Case {
    std::string name;
    std::function<void(ScheduledJob&, std::optional<records::JobHooks>&, Script&,
                       std::shared_ptr<core::TransferQueue>)>
        arrange;
    std::string error;
    std::optional<std::string> record_message;  // absent: the error itself
  };
  // "SFTP" does not equal "fake", so the real registry is asked and refuses it.
  const std::vector<Case> cases = {
      {"handler cannot be chosen", [](ScheduledJob& job, auto&, Script&, auto) { job.protocol = "SFTP"; },
       "Failed to get protocol handler: Transfer failed: Unsupported protocol: SFTP", std::nullopt},
      {"pre-transfer hook fails",
       [](ScheduledJob&, std::optional<records::JobHooks>& hooks, Script&, auto) {
         // The hook exits 3 before any transfer.
         hooks = records::JobHooks{.pre_transfer = "exit 3", .post_transfer = {}, .on_failure = {}};
       },
       "Pre-transfer hook failed with exit code 3", std::nullopt},
      {"completion refused",
       [](ScheduledJob&, auto&, Script& script, std::shared_ptr<core::TransferQueue> queue) {
         // The record is failed from outside during the transfer, so completion finds it failed;
         // the record keeps the outside message, not the executor's error.
         script.during_transfer = [queue] {
           (void)queue->update_transfer(kJobId, core::TransferChange::fail("taken over"));
         };
       },
       "Failed to complete transfer: Invalid state for operation: current state is failed", "taken over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto queue = core::new_transfer_queue();
    ScheduledJob job = fake_job();
    std::optional<records::JobHooks> hooks;
    c.arrange(job, hooks, *fakes.script, queue);
    EXPECT_EQ(execute(queue, job, hooks, fakes.options()), JobResult(std::unexpect, c.error));
    const auto record = queue->get_transfer(kJobId).value();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, TransferStatus::Failed);
    EXPECT_EQ(record->error_message, c.record_message.value_or(c.error));
    EXPECT_TRUE(fakes.clock->sleeps().empty());

    Fakes again;
    EXPECT_EQ(execute(queue, fake_job(), std::nullopt, again.options()), JobResult(kJobId));
  }
}

// Runs the job as a spawned task, waits until its record is Running, then aborts it and returns
// the record as it is afterwards.
runtime::Task<std::optional<core::Transfer>> abort_during_transfer(std::shared_ptr<core::TransferQueue> queue,
                                                                   ExecutorOptions options) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto job = execute_job(queue, fake_job(), std::nullopt, std::move(options));
  // Wraps the job in a `Task<void>` that drops the result, so it can be handed to `spawn`.
  auto body = [](runtime::Task<JobResult> run) -> runtime::Task<void> { (void)co_await std::move(run); };
  auto task = body(std::move(job));
  const runtime::TaskHandle handle = runtime::spawn(executor, std::move(task));
  // Polls until the attempt is under way; bounded so a broken executor fails.
  for (int i = 0; i < 60'000; ++i) {
    const auto record = queue->get_transfer(kJobId).value();
    if (record && record->status == TransferStatus::Running) break;
    co_await runtime::sleep_for(1ms);
  }
  // The handler is suspended in its 24-hour sleep, so the abort lands mid-transfer, and the record
  // is read only after the task has finished.
  handle.abort();
  co_await handle.wait();
  co_return queue->get_transfer(kJobId).value();
}

TEST(ExecuteJob, AnAbortedRunLeavesItsRecordFailedAsCancelled) {
  Fakes fakes;
  fakes.script->hang = true;
  auto queue = core::new_transfer_queue();
  runtime::Runtime runtime(2);
  const auto record = runtime.block_on(abort_during_transfer(queue, fakes.options()));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, TransferStatus::Failed);
  EXPECT_EQ(record->error_message, "Transfer cancelled");
}

// A limit of 0 lends no throttle at all; a limit of 5 becomes a throttle at 5,000,000 bytes per
// second.
TEST(ExecuteJob, AThrottleIsLentOnlyWhenTheJobHasABandwidthLimit) {
  Fakes fakes;
  ScheduledJob job = fake_job();
  job.max_bandwidth_mbps = 0;
  ASSERT_TRUE(execute(core::new_transfer_queue(), job, std::nullopt, fakes.options()).has_value());
  job.max_bandwidth_mbps = 5;
  ASSERT_TRUE(execute(core::new_transfer_queue(), job, std::nullopt, fakes.options()).has_value());
  EXPECT_EQ(fakes.script->throttle_rates,
            (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::uint64_t{5'000'000}}));
}

// "*.tmp" matches the source, and the "#" entry beside it does not stop the match. The run is
// refused before any record is added or any hook runs (the marker file is never created), and it
// logs one INFO line.
TEST(ExecuteJob, AnExcludedSourceMakesNoRecordRunsNoHookAndLogsOnce) {
  TempDir dir;
  CapturedLog log;
  Fakes fakes;
  auto queue = core::new_transfer_queue();
  ScheduledJob job = fake_job();
  job.source = "/data/reports/q1.tmp";
  job.exclude_patterns = std::vector<std::string>{"# scratch files", "*.tmp"};
  const std::string marker = (dir / "pre").string();
  const records::JobHooks hooks{.pre_transfer = "touch " + marker, .post_transfer = {}, .on_failure = {}};
  EXPECT_EQ(execute(queue, job, hooks, fakes.options()),
            JobResult(std::unexpect, "Source excluded by exclusion patterns: /data/reports/q1.tmp"));
  EXPECT_EQ(
      executor_lines(log),
      std::vector<std::string>{std::string("INFO Job ") + kJobId +
                               " source '/data/reports/q1.tmp' is excluded by patterns, skipping transfer"});
  EXPECT_EQ(queue->queue_stats(), core::QueueStats{});
  EXPECT_EQ(fakes.script->transfers, 0u);
  EXPECT_FALSE(fs::exists(marker));
}

// The third list shows that a "!" pattern re-includes a path an earlier pattern matched.
TEST(ExecuteJob, PatternsThatDoNotMatchOrAnEmptyListExcludeNothing) {
  const std::vector<std::vector<std::string>> lists = {{}, {"*.tmp"}, {"*.csv", "!/data/in.csv"}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    Fakes fakes;
    ScheduledJob job = fake_job();
    job.exclude_patterns = list;
    EXPECT_EQ(execute(core::new_transfer_queue(), job, std::nullopt, fakes.options()), JobResult(kJobId));
  }
}

// Hooks that append "<name> <status> <id> <bytes> <source> <dest>" to a log file.
records::JobHooks logging_hooks(const fs::path& log_file, std::optional<int> post_exit = {},
                                std::optional<int> failure_exit = {}) {
  // Builds a shell command that appends one line made from the `ZYR_*` environment variables. An
  // optional exit code is appended after the write, so the line is logged even when the hook
  // fails.
  const auto line = [&](const std::string& name, std::optional<int> exit_code) {
    std::string command =
        "printf '%s %s %s %s %s %s\\n' " + name +
        " \"$ZYR_STATUS\" \"$ZYR_TRANSFER_ID\" \"$ZYR_BYTES_TRANSFERRED\" \"$ZYR_SOURCE_PATH\" "
        "\"$ZYR_DEST_PATH\" >> '" +
        log_file.string() + "'";
    if (exit_code) command += "; exit " + std::to_string(*exit_code);
    return command;
  };
  return records::JobHooks{.pre_transfer = line("pre", std::nullopt),
                           .post_transfer = line("post", post_exit),
                           .on_failure = line("failure", failure_exit)};
}

// Returns an empty list for a missing file, and no empty last entry for a trailing newline.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  if (!fs::exists(file)) return lines;
  const std::string content = read_file(file);
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find('\n', start);
    lines.push_back(content.substr(start, end - start));
    // When no newline follows, the rest of the file was the last line, so the scan ends.
    start = end == std::string::npos ? content.size() : end + 1;
  }
  return lines;
}

// The pre-transfer hook sees status "queued" and 0 bytes, and the post-transfer hook sees
// "completed" with the 1234 bytes copied.
TEST(ExecuteJobWithHooks, ASuccessfulLocalCopyRunsPreAndPostWithTheBytesMoved) {
  TempDir dir;
  write_file(dir / "in.csv", std::string(1234, 'x'));
  ScheduledJob job = fake_job();
  job.protocol = "local";
  job.source = (dir / "in.csv").string();
  job.destination = (dir / "out" / "copy.csv").string();
  auto queue = core::new_transfer_queue();
  EXPECT_EQ(execute(queue, job, logging_hooks(dir / "hooks.log"), ExecutorOptions{}), JobResult(kJobId));
  EXPECT_EQ(read_file(dir / "out" / "copy.csv"), std::string(1234, 'x'));
  const std::string paths = " " + job.source + " " + job.destination;
  EXPECT_EQ(lines_of(dir / "hooks.log"),
            (std::vector<std::string>{std::string("pre queued ") + kJobId + " 0" + paths,
                                      std::string("post completed ") + kJobId + " 1234" + paths}));
  EXPECT_EQ(queue->get_transfer(kJobId).value()->status, TransferStatus::Completed);
}

// The pre-transfer hook runs before every attempt and the on-failure hook after every failed one;
// each failure line reports status "failed" and 0 bytes.
TEST(ExecuteJobWithHooks, TheOnFailureHookRunsAfterEachFailedAttempt) {
  struct Case {
    std::string name;
    std::vector<TransferResult> results;
    std::int32_t max_retries;
    std::vector<std::string> hook_names;
  };
  const std::vector<Case> cases = {
      {"not transient", {failed("Authentication failed")}, 3, {"pre", "failure"}},
      {"transient throughout",
       {failed("Connection refused")},
       2,
       {"pre", "failure", "pre", "failure", "pre", "failure"}},
      {"transient then success",
       {failed("Connection refused"), TransferResult{}},
       2,
       {"pre", "failure", "pre", "post"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fakes fakes;
    fakes.script->results = c.results;
    ScheduledJob job = fake_job();
    job.max_retries = c.max_retries;
    (void)execute(core::new_transfer_queue(), job, logging_hooks(dir / "hooks.log"), fakes.options());
    std::vector<std::string> names;
    for (const auto& line : lines_of(dir / "hooks.log")) {
      names.push_back(line.substr(0, line.find(' ')));
      if (names.back() == "failure") {
        EXPECT_TRUE(line.starts_with(std::string("failure failed ") + kJobId + " 0 "));
      }
    }
    EXPECT_EQ(names, c.hook_names);
  }
}

// The hook writes its line and then exits 3, so the log holds only that line: neither the transfer
// nor the on-failure hook ran.
TEST(ExecuteJobWithHooks, APreTransferHookFailureStopsTheJobWithoutTransferOrOnFailureHook) {
  TempDir dir;
  Fakes fakes;
  records::JobHooks hooks = logging_hooks(dir / "hooks.log");
  hooks.pre_transfer = *hooks.pre_transfer + "; exit 3";
  EXPECT_EQ(execute(core::new_transfer_queue(), fake_job(), hooks, fakes.options()),
            JobResult(std::unexpect, "Pre-transfer hook failed with exit code 3"));
  EXPECT_EQ(fakes.script->transfers, 0u);
  EXPECT_EQ(lines_of(dir / "hooks.log").size(), 1u);
}

// A post-transfer exit of 1 only warns and the run still succeeds; an on-failure exit of 7 only
// warns and the transfer error is returned unchanged.
TEST(ExecuteJobWithHooks, NonZeroPostAndOnFailureHooksOnlyWarn) {
  TempDir dir;
  {
    CapturedLog log;
    Fakes fakes;
    EXPECT_EQ(
        execute(core::new_transfer_queue(), fake_job(), logging_hooks(dir / "a.log", 1), fakes.options()),
        JobResult(kJobId));
    EXPECT_EQ(executor_lines(log),
              std::vector<std::string>{"WARN Post-transfer hook failed with exit code 1"});
  }
  {
    CapturedLog log;
    Fakes fakes;
    fakes.script->results = {failed("Authentication failed")};
    EXPECT_EQ(
        execute(core::new_transfer_queue(), fake_job(), logging_hooks(dir / "b.log", {}, 7), fakes.options()),
        JobResult(std::unexpect, "Transfer failed: Transfer failed: Authentication failed"));
    EXPECT_EQ(executor_lines(log), std::vector<std::string>{"WARN On-failure hook failed with exit code 7"});
  }
}

// A requested hook stop ends every hook the execution runs, here each one
// started after the request: the pre-transfer hook's end fails its attempt
// before the transfer, the others' only warn and change no outcome.
TEST(ExecuteJobWithHooks, AHookEndedByTheStopFailsOnlyThePreTransferStep) {
  struct Case {
    std::string name;
    records::JobHooks hooks;
    std::vector<TransferResult> results;
    JobResult result;
    std::size_t transfers;
    std::vector<std::string> lines;
  };
  // This command would outlast the test unless the stop ends it.
  const std::string waits = "sleep 1000";
  const std::vector<Case> cases = {
      {"pre-transfer",
       {.pre_transfer = waits, .post_transfer = {}, .on_failure = {}},
       {},
       JobResult(std::unexpect, "Pre-transfer hook ended by the stop"),
       0,
       {}},
      {"post-transfer",
       {.pre_transfer = {}, .post_transfer = waits, .on_failure = {}},
       {},
       JobResult(kJobId),
       1,
       {"WARN Post-transfer hook ended by the stop"}},
      {"on-failure",
       {.pre_transfer = {}, .post_transfer = {}, .on_failure = waits},
       {failed("Authentication failed")},
       JobResult(std::unexpect, "Transfer failed: Transfer failed: Authentication failed"),
       1,
       {"WARN On-failure hook ended by the stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Fakes fakes;
    fakes.script->results = c.results;
    ExecutorOptions options = fakes.options();
    auto stop = std::make_shared<core::HookStop>();
    // The stop is requested before the run, so each hook is ended as soon as it starts.
    stop->request();
    options.hook_stop = stop;
    EXPECT_EQ(execute(core::new_transfer_queue(), fake_job(), c.hooks, std::move(options)), c.result);
    EXPECT_EQ(fakes.script->transfers, c.transfers);
    EXPECT_EQ(executor_lines(log), c.lines);
  }
}

// Neither a missing path nor a missing program produces a log line or a failure, and the transfer
// still runs once.
TEST(ExecuteJobWithHooks, AHookThatCannotStartIsIgnoredSilently) {
  CapturedLog log;
  Fakes fakes;
  const records::JobHooks hooks{
      .pre_transfer = "/nonexistent/zyr-hook", .post_transfer = "zyr-no-such-program\targ", .on_failure = {}};
  EXPECT_EQ(execute(core::new_transfer_queue(), fake_job(), hooks, fakes.options()), JobResult(kJobId));
  EXPECT_EQ(fakes.script->transfers, 1u);
  EXPECT_EQ(executor_lines(log), std::vector<std::string>{});
}

// Hooks come only from the argument, so the ones stored on the job are never run, not even around
// the retry.
TEST(ExecuteJobWithHooks, WithoutHooksNoHookRunsEvenWhenTheJobCarriesThem) {
  TempDir dir;
  Fakes fakes;
  fakes.script->results = {failed("Connection timeout"), TransferResult{}};
  ScheduledJob job = fake_job();
  job.hooks = logging_hooks(dir / "hooks.log");
  EXPECT_EQ(execute(core::new_transfer_queue(), job, std::nullopt, fakes.options()), JobResult(kJobId));
  EXPECT_FALSE(fs::exists(dir / "hooks.log"));
}

// Default options use the real handler registry. "bridge" copies locally with no host or a local
// host, and refuses an "s3" host without writing any output.
TEST(ExecuteJobLocal, CopiesRealFilesThroughTheRegistryAndTheBridge) {
  struct Case {
    std::string protocol;
    std::optional<std::string> host;
    JobResult expected;
  };
  const std::vector<Case> cases = {
      {"local", std::nullopt, kJobId},
      {"file", std::nullopt, kJobId},
      {"bridge", std::nullopt, kJobId},
      {"bridge", "local", kJobId},
      {"bridge", "file", kJobId},
      {"bridge", "s3",
       std::unexpected("Transfer failed: Transfer failed: Bridge source protocol 's3' not yet supported")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.host.value_or("-"));
    TempDir dir;
    write_file(dir / "in.bin", "payload");
    ScheduledJob job = fake_job();
    job.protocol = c.protocol;
    job.host = c.host;
    job.source = (dir / "in.bin").string();
    job.destination = (dir / "out.bin").string();
    EXPECT_EQ(execute(core::new_transfer_queue(), job, std::nullopt, ExecutorOptions{}), c.expected);
    EXPECT_EQ(fs::exists(dir / "out.bin"), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(read_file(dir / "out.bin"), "payload");
    }
  }
}

// A missing source is reported with its path and dead-lettered after the single attempt.
TEST(ExecuteJobLocal, AMissingSourceFailsAtOnceAndIsDeadLettered) {
  TempDir dir;
  ScheduledJob job = fake_job();
  job.protocol = "local";
  job.max_retries = 0;  // the random folder name must not make the error look transient
  job.source = (dir / "missing").string();
  job.destination = (dir / "out").string();
  auto queue = core::new_transfer_queue();
  EXPECT_EQ(execute(queue, job, std::nullopt, ExecutorOptions{}),
            JobResult(std::unexpect, "Transfer failed: Source file not found: " + job.source));
  EXPECT_EQ(queue->get_dead_letter(kJobId).value()->error_message, "Max retries exceeded");
}

// Fills every connection field, so the handler request can be compared field by field.
ScheduledJob remote_job(std::string protocol, std::optional<std::string> host,
                        std::optional<std::string> user) {
  ScheduledJob job = fake_job();
  job.protocol = std::move(protocol);
  job.host = std::move(host);
  job.username = std::move(user);
  job.password = "secret";
  job.private_key_path = "/keys/id_ed25519";
  return job;
}

// The handler is made anew for each attempt, so the transient "connection reset" leads to two
// calls, both with the name "sftp" and the same request built from the job.
TEST(ExecuteJob, MakesEachAttemptsHandlerFromTheJobsProtocolAndFields) {
  Fakes fakes;
  fakes.script->results = {failed("connection reset"), TransferResult{}};
  ScheduledJob job = remote_job("sftp", "sftp.example", "alice");
  job.port = 2222;
  job.max_retries = 1;
  std::vector<std::string> names;
  std::vector<protocols::HandlerRequest> requests;
  ExecutorOptions options = fakes.options();
  options.make_handler =
      [&](std::string_view name,
          const protocols::HandlerRequest& request) -> std::expected<HandlerPtr, std::string> {
    names.emplace_back(name);
    requests.push_back(request);
    return std::make_unique<FakeHandler>(fakes.script);
  };
  ASSERT_TRUE(execute(core::new_transfer_queue(), job, std::nullopt, options).has_value());

  protocols::HandlerRequest expected;
  expected.source = job.source;
  expected.destination = job.destination;
  expected.host = "sftp.example";
  expected.port = 2222;
  expected.username = "alice";
  expected.password = "secret";
  expected.private_key_path = "/keys/id_ed25519";
  EXPECT_EQ(names, (std::vector<std::string>{"sftp", "sftp"}));
  EXPECT_EQ(requests, (std::vector<protocols::HandlerRequest>{expected, expected}));
}

// Matching ignores case, Unicode lower-casing included. The whole text is searched, so "temporary"
// in a path counts as a marker. "time out", "connection closed", "500" and empty text are not
// transient.
TEST(IsTransientError, LooksForTheMarkersInTheLowerCasedText) {
  struct Case {
    std::string text;
    bool transient;
  };
  const std::vector<Case> cases = {
      {TransferError::io(ECONNRESET).display(), true},
      {"IO error: CONNECTION RESET by peer", true},
      {TransferError::transfer_failed("HTTP 503 from upstream").display(), true},
      {TransferError::source_not_found("/var/temporary/in.csv").display(), true},
      {TransferError::transfer_failed("Authentication failed").display(), false},
      {"Operation Timed Out", true},
      {"read TIMEOUT", true},
      {"Connection refused", true},
      {"network is down", true},
      {"Service Unavailable", true},
      {"502", true},
      {"gateway 504", true},
      {"ECONNREFUSED", true},
      {"econnreset", true},
      {"ETIMEDOUT", true},
      {"EAGAIN", true},
      {"EWOULDBLOCK", true},
      {"Broken pipe", true},
      {"Host unreachable", true},
      {"No route to host", true},
      {"NETWOR\xE2\x84\xAA", true},  // KELVIN SIGN lower-cases to k
      {"time out", false},
      {"connection closed", false},
      {"", false},
      {"500 internal error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_transient_error(c.text), c.transient);
  }
}

// The result is base shifted left by attempt, clamped to the 64-bit maximum: 1<<63 still fits,
// 1<<64 and 2<<63 clamp. A base of 0 stays 0 for any attempt, and kMax/2 doubled is kMax-1 without
// clamping.
TEST(RetryBackoff, DoublesPerAttemptAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t base;
    std::int32_t attempt;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {1000, 0, 1000},
      {1000, 1, 2000},
      {1000, 2, 4000},
      {1500, 2, 6000},
      {1, 63, 1ull << 63},
      {1, 64, kMax},
      {2, 63, kMax},
      {3, 62, 3ull << 62},
      {4, 62, kMax},
      {0, 0, 0},
      {0, 1000, 0},
      {kMax, 0, kMax},
      {kMax / 2 + 1, 1, kMax},
      {kMax / 2, 1, kMax - 1},
      {1000, 2'000'000'000, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " << " + std::to_string(c.attempt));
    EXPECT_EQ(retry_backoff_ms(c.base, c.attempt), c.expected);
  }
}

// 0 prints as "0ns", waits under 1000 ms print in ms, and longer waits print in seconds with
// trailing zeros dropped (1250 gives "1.25s"). 60000 stays "60s", with no minutes unit.
TEST(FormatWait, WritesTheCompactDurationForm) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0ns"},      {1, "1ms"},      {500, "500ms"},
      {999, "999ms"},  {1000, "1s"},    {1001, "1.001s"},
      {1250, "1.25s"}, {1500, "1.5s"},  {3000, "3s"},
      {6000, "6s"},    {60'000, "60s"}, {std::numeric_limits<std::uint64_t>::max(), "18446744073709551.615s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_wait(ms), text);
}

}  // namespace
}  // namespace zyr::jobs
