/*
 * Tests the cron scheduler from two sides: is_job_due and load_due_jobs are called directly on a
 * store in a temporary folder, and start_cron_scheduler runs on a real runtime driven by a fake
 * clock. The fixture saves jobs, swaps in a scripted runner where a test needs one, and run_polls
 * counts the scheduler's waits through the clock before aborting it. Afterwards a test reads back
 * stored run times, queued transfers and the log lines captured under the scheduler's target.
 * Clock steps back are checked one job at a time and as a whole poll in one transaction.
 */
#include "jobs/cron_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/queue.hpp"
#include "db/database.hpp"
#include "db/transaction.hpp"
#include "jobs/persistence.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/utc_text.hpp"
#include "util/log.hpp"
#include "util/runtime/runtime.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zyr::jobs {
namespace {

using namespace std::chrono_literals;

// Every expected log list in this file is read through lines_of with this target.
constexpr std::string_view kTarget = "zyr_agent::jobs::cron_scheduler";
// Bounds every wait of a test so that a broken scheduler fails instead of
// hanging; no outcome depends on it.
constexpr auto kSafetyBound = 60s;

using zyr::testing::CapturedLog;

// How often the scheduler logged `event` ("<LEVEL> <message>").
std::size_t count(const CapturedLog& log, const std::string& event) {
  // Counts exact matches only, so a line with any other level, text or job name counts zero.
  const auto events = log.lines_of(kTarget);
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

using zyr::testing::at;

// Wakes the test once the scheduler has begun the wait that follows poll
// number `polls` (the fake clock parks it there).
struct PollCounter {
  explicit PollCounter(int polls) : polls(polls) {}
  const int polls;
  std::mutex mutex;
  std::condition_variable changed;
  // Waits the scheduler has begun, raised by arrive from the fake clock's sleep hook.
  int waits = 0;

  void arrive() {
    std::lock_guard lock(mutex);
    ++waits;
    changed.notify_all();
  }
  // Returns false when kSafetyBound passes first, which run_polls turns into a failed expectation.
  bool wait_until_parked() {
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock before blocking, so an arrive that came earlier is
    // not missed.
    return changed.wait_for(lock, kSafetyBound, [this] { return waits >= polls; });
  }
};

// A scripted job runner: records the names it ran and answers with `answer`.
struct FakeRunner {
  // Called once per run; its JobResult is the run's outcome, a string the completed line prints or
  // an error the failed line prints.
  std::function<JobResult(const ScheduledJob&)> answer;
  std::mutex mutex;
  std::vector<std::string> names;
};

// Records the name under the mutex before answering, so names lists every run in the order runs
// began, failed ones included.
runtime::Task<JobResult> fake_run(std::shared_ptr<FakeRunner> fake, ScheduledJob job) {
  {
    std::lock_guard lock(fake->mutex);
    fake->names.push_back(job.name);
  }
  co_return fake->answer(job);
}

CronJobRunner runner_of(std::shared_ptr<FakeRunner> fake) {
  // The queue the scheduler passes in is ignored, so a fake run puts nothing into the transfer
  // queue.
  return [fake](std::shared_ptr<core::TransferQueue>, ScheduledJob job) {
    return fake_run(fake, std::move(job));
  };
}

// Each call draws a new id, so jobs made in a loop never collide; by default the job has never
// run, has no next run and fires every fifth minute.
ScheduledJob make_job(std::string name, std::string created_at, std::string schedule = "*/5 * * * *") {
  ScheduledJob job;
  job.id = uuid::new_v4();
  job.name = std::move(name);
  job.schedule = std::move(schedule);
  job.source = "/nowhere/in";
  job.destination = "/nowhere/out";
  job.protocol = "local";
  job.created_at = std::move(created_at);
  job.max_retries = 0;
  return job;
}

// The one line of a poll that rescheduled `jobs` jobs after a clock step back.
std::string rescheduled_line(std::size_t jobs) {
  // Must match the scheduler's text exactly; the number is how many jobs one poll moved, logged
  // once per poll rather than once per job.
  return fmt::format(
      "INFO Cron scheduler: the clock moved back; jobs rescheduled from now because their next run lay more "
      "than one period ahead: {}",
      jobs);
}

struct DueCase {
  const char* name;
  std::optional<std::string> last_run_at;
  std::optional<std::string> next_run_at;
  bool due;
};

TEST(CronDueTest, DueWhenNextRunHasComeOrTheJobNeverRan) {
  CapturedLog log;
  const time::UtcTime now = at("2025-03-01T09:30:00+00:00");
  // Due means next_run_at is at or before now, compared as instants after the offset is applied,
  // or neither a run nor a next run exists; a job that ran but has no next run is not due.
  // 10:30+02:00 is 08:30Z, before 09:30Z, so due; 09:30-01:00 is 10:30Z, so not.
  const std::vector<DueCase> cases = {
      {"never run, no next run", std::nullopt, std::nullopt, true},
      {"next run equals now", "2025-03-01T09:25:00+00:00", "2025-03-01T09:30:00+00:00", true},
      {"next run in the past", "2025-03-01T09:20:00+00:00", "2025-03-01T09:25:00+00:00", true},
      {"next run one nanosecond later", std::nullopt, "2025-03-01T09:30:00.000000001+00:00", false},
      {"next run in the future", std::nullopt, "2025-03-01T09:35:00+00:00", false},
      {"an offset is honoured (08:30Z)", std::nullopt, "2025-03-01T10:30:00+02:00", true},
      {"an offset is honoured (10:30Z)", std::nullopt, "2025-03-01T09:30:00-01:00", false},
      {"the letter Z", std::nullopt, "2025-03-01T09:30:00Z", true},
      {"ran, and the schedule had no later occurrence", "2025-03-01T09:00:00.5+00:00", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledJob job = make_job("j", "2025-01-01T00:00:00+00:00");
    job.last_run_at = c.last_run_at;
    job.next_run_at = c.next_run_at;
    EXPECT_EQ(is_job_due(job, now), c.due);
  }
  // None of these values is malformed, so is_job_due logs nothing.
  EXPECT_TRUE(log.lines_of(kTarget).empty());
}

TEST(CronDueTest, ANextRunThatIsNotRfc3339IsWarnedAboutAndNotDue) {
  CapturedLog log;
  // A time without an offset is refused rather than read in some zone: with now years later it
  // would be due in any zone, yet it is not. The warning ends with parse_rfc3339's own error, so
  // its wording is not fixed here.
  for (const std::string value : {"2025-03-01T09:30:00", "tomorrow"}) {
    SCOPED_TRACE(value);
    ScheduledJob job = make_job("j", "2025-01-01T00:00:00+00:00");
    job.next_run_at = value;
    EXPECT_FALSE(is_job_due(job, at("2030-01-01T00:00:00+00:00")));
    // Exactly one warning per job; each iteration's job has its own id, so the two counts cannot
    // mix.
    EXPECT_EQ(
        count(log, "WARN Invalid next_run_at for job " + job.id + ": " + time::parse_rfc3339(value).error()),
        1u);
  }
}

class CronScheduler : public ::testing::Test {
 protected:
  // Creates the store at db_path_ before any test saves into it; a test stops here if it cannot be
  // opened.
  void SetUp() override {
    auto opened = zyr::testing::open_database_at(db_path_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }

  void save(const ScheduledJob& job) {
    auto connection = db::connect(db_path_);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    auto saved = save_job(*connection, job);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // On a failed connection or a missing job it records a failure and returns an empty
  // ScheduledJob, so the caller's comparison fails as well.
  ScheduledJob stored(const std::string& id) {
    auto connection = db::connect(db_path_);
    EXPECT_TRUE(connection.has_value());
    if (!connection) return {};
    auto job = get_job(*connection, id);
    EXPECT_TRUE(job.has_value() && job->has_value());
    return job.has_value() && job->has_value() ? **job : ScheduledJob{};
  }

  // Options with the fake clock, its wall time set to `now`.
  CronSchedulerOptions options(const std::string& now) {
    // The scheduler takes now from this shared clock, so advances a runner makes later are seen by
    // the scheduler too.
    clock_->set_wall(at(now));
    CronSchedulerOptions result;
    result.clock = clock_;
    return result;
  }

  // Runs the scheduler on a real runtime through `polls` polls, then aborts it.
  void run_polls(CronSchedulerOptions opts, int polls, std::string database_path = {}) {
    // `polls` counts waits, not polls: a poll followed at once by a missed tick begins no wait, as
    // the long-poll test shows with three polls before the first wait.
    auto counter = std::make_shared<PollCounter>(polls);
    clock_->on_sleep([counter](std::size_t) { counter->arrive(); });
    // The fake clock holds the wait that follows poll number `polls`, so the scheduler goes no
    // further until aborted.
    clock_->park_from(static_cast<std::size_t>(polls));
    runtime::Runtime runtime(2);
    const runtime::TaskHandle handle = start_cron_scheduler(
        runtime.executor(), database_path.empty() ? db_path_ : database_path, queue_, std::move(opts));
    EXPECT_TRUE(counter->wait_until_parked());
    // The abort comes only after the park, so no poll beyond the counted ones changes the store or
    // the log the test then reads.
    handle.abort();
    std::lock_guard lock(counter->mutex);
    // The targets are copied under the counter's lock, which arrive also takes.
    wait_targets_ = clock_->sleeps();
  }

  // Collects every log line of the test; expectations look only at lines under kTarget.
  CapturedLog log_;
  testing::TempDir dir_;
  // dir_ is declared before db_path_ so it exists when this initializer runs, since members are
  // built in declaration order.
  std::string db_path_ = (dir_ / "agent.db").string();
  std::shared_ptr<zyr::testing::FakeClock> clock_ = zyr::testing::FakeClock::make();
  std::shared_ptr<core::TransferQueue> queue_ = core::new_transfer_queue();
  // Steady-clock targets of the waits the scheduler began, filled by run_polls.
  std::vector<runtime::SteadyTime> wait_targets_;
};

TEST_F(CronScheduler, LoadDueJobsKeepsEnabledDueJobsWithGoodSchedulesInListOrder) {
  const std::string now = "2025-03-01T09:30:00+00:00";
  ScheduledJob never_run = make_job("never run", "2025-01-01T00:00:00+00:00");
  ScheduledJob due_now = make_job("due now", "2025-01-05T00:00:00+00:00", "0 30 9 * * * *");
  due_now.next_run_at = now;
  ScheduledJob future = make_job("future", "2025-01-02T00:00:00+00:00");
  future.next_run_at = "2025-03-01T09:35:00+00:00";
  // A disabled job is left out before its schedule is parsed: this one's bad schedule draws no
  // warning.
  ScheduledJob disabled = make_job("disabled", "2025-01-03T00:00:00+00:00", "not a schedule");
  disabled.enabled = false;
  // An empty schedule is left out without a warning.
  ScheduledJob empty = make_job("empty", "2025-01-04T00:00:00+00:00", "");
  ScheduledJob oneshot = make_job("oneshot", "2025-01-06T00:00:00+00:00", "oneshot");
  ScheduledJob bad_next = make_job("bad next", "2025-01-07T00:00:00+00:00");
  bad_next.next_run_at = "2025-03-01T09:30:00";
  // Ran before and has no next run, so not due and not warned about.
  ScheduledJob used_up = make_job("used up", "2025-01-08T00:00:00+00:00", "0 0 0 1 1 * 2020");
  used_up.last_run_at = "2025-02-01T00:00:00+00:00";
  // Parses but has no occurrence at all: left out silently, although is_job_due alone would call a
  // never-run job due.
  ScheduledJob never_fires = make_job("never fires", "2025-01-09T00:00:00+00:00", "0 0 30 2 *");
  for (const auto& job :
       {never_run, due_now, future, disabled, empty, oneshot, bad_next, used_up, never_fires})
    save(job);

  clock_->set_wall(at(now));
  const auto due = load_due_jobs(db_path_, *clock_);
  ASSERT_TRUE(due.has_value()) << due.error();
  // Only due_now and never_run remain; the expected order puts the later created_at first, and the
  // two warnings follow the same order, bad_next before oneshot.
  ASSERT_EQ(due->size(), 2u);
  // Each returned job equals its stored row.
  EXPECT_EQ((*due)[0].job, stored(due_now.id));
  EXPECT_EQ((*due)[0].schedule, parse_cron_schedule(due_now.schedule).value());
  EXPECT_EQ((*due)[1].job, stored(never_run.id));
  EXPECT_EQ((*due)[1].schedule, parse_cron_schedule(never_run.schedule).value());

  const std::vector<std::string> expected = {
      "WARN Invalid next_run_at for job " + bad_next.id + ": " +
          time::parse_rfc3339("2025-03-01T09:30:00").error(),
      "WARN Invalid cron schedule for job " + oneshot.id + ": Expected 5-7 cron fields, got 1",
  };
  EXPECT_EQ(log_.lines_of(kTarget), expected);
}

TEST_F(CronScheduler, LoadDueJobsReportsDatabaseFailures) {
  // The real clock suffices, since neither call gets as far as judging a job.
  const Clock& now = *runtime::system_clock();
  // The folder is missing, so the open itself fails and its message comes back prefixed with "DB
  // open: ".
  const auto missing = load_due_jobs((dir_ / "no such folder" / "agent.db").string(), now);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "DB open: unable to open database file");

  // A file that was never migrated has no jobs table: the listing's own error.
  const auto unmigrated = load_due_jobs((dir_ / "empty.db").string(), now);
  ASSERT_FALSE(unmigrated.has_value());
  // The open succeeds here, so the error is the one from preparing the listing.
  EXPECT_EQ(unmigrated.error(), "Failed to prepare query: no such table: jobs");
}

TEST_F(CronScheduler, TheFirstPollComesAtOnceAndAnEmptyTableLogsOnlyThePollLine) {
  const auto start = clock_->steady_now();
  // One counted wait: the first poll runs before any wait and finds no job to log.
  run_polls(options("2025-03-01T09:30:00+00:00"), 1);
  const std::vector<std::string> expected = {
      "INFO Starting cron scheduler (poll interval: 60s)",
      "DEBUG Cron scheduler: polling for due jobs...",
  };
  EXPECT_EQ(log_.lines_of(kTarget), expected);
  // The first tick needed no wait; the one after it is a period later.
  ASSERT_EQ(wait_targets_.size(), 1u);
  EXPECT_EQ(wait_targets_[0], start + 60s);
}

TEST_F(CronScheduler, ADueJobRunsThroughTheCronTaskOnARealLocalTransfer) {
  ScheduledJob job = make_job("nightly copy", "2025-01-01T00:00:00+00:00");
  job.source = (dir_ / "report.csv").string();
  job.destination = (dir_ / "copy.csv").string();
  testing::write_file(job.source, "a,b\n1,2\n");
  save(job);

  run_polls(options("2025-03-01T09:30:00.512+00:00"), 1);

  EXPECT_EQ(testing::read_file(job.destination), "a,b\n1,2\n");
  const ScheduledJob after = stored(job.id);
  EXPECT_EQ(after.last_run_at, "2025-03-01T09:30:00.512+00:00");
  EXPECT_EQ(after.next_run_at, "2025-03-01T09:35:00+00:00");
  // The transfer is queued under the job's id, the same id the completed line reports.
  const auto transfer = queue_->get_transfer(job.id).value();
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(transfer->status, core::TransferStatus::Completed);
  const std::vector<std::string> expected = {
      "INFO Starting cron scheduler (poll interval: 60s)",
      "DEBUG Cron scheduler: polling for due jobs...",
      "INFO Cron scheduler: job 'nightly copy' is due, executing...",
      "INFO Cron scheduler: job 'nightly copy' completed: " + job.id,
  };
  EXPECT_EQ(log_.lines_of(kTarget), expected);
}

TEST_F(CronScheduler, AFailedRunWritesNothingAndRunsAgainAtTheNextPoll) {
  ScheduledJob job = make_job("broken", "2025-01-01T00:00:00+00:00");
  job.source = (dir_ / "missing.csv").string();
  job.destination = (dir_ / "copy.csv").string();
  job.last_run_at = "2025-03-01T09:20:00+00:00";
  // next_run_at lies in the past, and since a failed run stores nothing the job stays due.
  job.next_run_at = "2025-03-01T09:25:00+00:00";
  save(job);

  // Two counted waits: the first poll runs the job, the first wait returns, and the second poll
  // runs it again.
  run_polls(options("2025-03-01T09:30:00.512+00:00"), 2);

  const ScheduledJob after = stored(job.id);
  EXPECT_EQ(after.last_run_at, job.last_run_at);
  EXPECT_EQ(after.next_run_at, job.next_run_at);
  EXPECT_EQ(
      count(log_, "ERROR Cron scheduler: job 'broken' failed: Transfer failed: Source file not found: " +
                      job.source),
      2u);
  EXPECT_EQ(count(log_, "INFO Cron scheduler: job 'broken' is due, executing..."), 2u);
}

TEST_F(CronScheduler, ADueJobIsNotRunWhileItsRunTimesCannotBeStored) {
  const ScheduledJob job = make_job("held", "2025-01-01T00:00:00+00:00");
  save(job);
  // Another program holds the store's write lock beyond the busy timeout:
  // a run now could not store its times and would run again at every poll.
  auto holder = db::connect(db_path_);
  ASSERT_TRUE(holder.has_value());
  // begin_immediate takes the store's write lock, and held keeps it until the test ends, so every
  // write the scheduler tries meets it.
  auto held = db::Transaction::begin_immediate(*holder);
  ASSERT_TRUE(held.has_value());
  auto fake = std::make_shared<FakeRunner>();
  fake->answer = [](const ScheduledJob&) -> JobResult { return "moved"; };
  CronSchedulerOptions opts = options("2025-03-01T09:30:00+00:00");
  opts.run_job = runner_of(fake);

  run_polls(std::move(opts), 1);

  // The runner was never called: a run whose times cannot be stored is refused before it starts.
  EXPECT_TRUE(fake->names.empty());
  EXPECT_EQ(count(log_,
                  "ERROR Cron scheduler: job 'held' failed: The store cannot be written, so the job was not "
                  "run: database is locked"),
            1u);
  // next_run_at stays as saved, with no value.
  EXPECT_EQ(stored(job.id).next_run_at, job.next_run_at);
}

TEST_F(CronScheduler, DueJobsRunInListOrderEachAfterThePreviousOnesTimestamps) {
  const ScheduledJob newer = make_job("newer", "2025-02-01T00:00:00+00:00");
  const ScheduledJob older = make_job("older", "2025-01-01T00:00:00+00:00", "0 0 * * *");
  save(newer);
  save(older);
  auto fake = std::make_shared<FakeRunner>();
  std::optional<std::string> newer_last_run_seen_by_older;
  // The runner reads newer's row while older runs, showing newer's times were stored before the
  // next job started.
  fake->answer = [&](const ScheduledJob& job) -> JobResult {
    if (job.name == "older") newer_last_run_seen_by_older = stored(newer.id).last_run_at;
    return "transfer-of-" + job.name;
  };
  CronSchedulerOptions opts = options("2025-03-01T09:30:00+00:00");
  opts.run_job = runner_of(fake);

  run_polls(std::move(opts), 1);

  EXPECT_EQ(fake->names, (std::vector<std::string>{"newer", "older"}));
  // The poll's wall time, stored for newer before older ran.
  EXPECT_EQ(newer_last_run_seen_by_older, "2025-03-01T09:30:00+00:00");
  EXPECT_EQ(stored(newer.id).next_run_at, "2025-03-01T09:35:00+00:00");
  // older's midnight schedule gives the next midnight, the day after the 09:30 poll.
  EXPECT_EQ(stored(older.id).next_run_at, "2025-03-02T00:00:00+00:00");
  EXPECT_EQ(count(log_, "INFO Cron scheduler: job 'older' completed: transfer-of-older"), 1u);
}

TEST_F(CronScheduler, AfterASuccessWithNoLaterOccurrenceTheJobIsNotDueAgain) {
  // Every occurrence of this schedule lies in the past; never run and with no next run, the job is
  // still due once.
  const ScheduledJob job = make_job("past", "2025-01-01T00:00:00+00:00", "0 0 0 1 1 * 2020");
  save(job);
  auto fake = std::make_shared<FakeRunner>();
  fake->answer = [](const ScheduledJob&) -> JobResult { return "t"; };
  CronSchedulerOptions opts = options("2025-03-01T09:30:00+00:00");
  opts.run_job = runner_of(fake);

  // Three waits give three polls, but only the first runs the job.
  run_polls(std::move(opts), 3);

  EXPECT_EQ(fake->names.size(), 1u);
  const ScheduledJob after = stored(job.id);
  EXPECT_EQ(after.last_run_at, "2025-03-01T09:30:00+00:00");
  // With no later occurrence next_run_at is cleared, and a job that ran with no next run is not
  // due again.
  EXPECT_FALSE(after.next_run_at.has_value());
}

TEST_F(CronScheduler, TicksMissedDuringALongPollFireAtOnceThenTheGridResumes) {
  const ScheduledJob job = make_job("slow", "2025-01-01T00:00:00+00:00");
  save(job);
  auto fake = std::make_shared<FakeRunner>();
  const auto start = clock_->steady_now();
  int runs = 0;
  fake->answer = [&, clock = clock_](const ScheduledJob&) -> JobResult {
    // The first run takes 150 s of fake time, so that poll ends at 150 s, past the ticks at 60 s
    // and 120 s.
    if (runs++ == 0) clock->advance(150s);
    // Failing stores nothing, so the job stays due and each catch-up poll runs it again.
    return std::unexpected(std::string("always fails"));
  };
  CronSchedulerOptions opts = options("2025-03-01T09:30:00+00:00");
  opts.run_job = runner_of(fake);

  // One counted wait, yet three polls run before it.
  run_polls(std::move(opts), 1);

  // The polls of the ticks at 60 s and 120 s follow at once; the tick at 180 s
  // is waited for.
  EXPECT_EQ(fake->names.size(), 3u);
  ASSERT_EQ(wait_targets_.size(), 1u);
  // The grid stays at multiples of 60 s from the start: the wait ends at 180 s, not 60 s after the
  // late poll.
  EXPECT_EQ(wait_targets_[0], start + 180s);
  EXPECT_EQ(count(log_, "ERROR Cron scheduler: job 'slow' failed: always fails"), 3u);
  EXPECT_EQ(count(log_, "DEBUG Cron scheduler: polling for due jobs..."), 3u);
}

struct ClockStepCase {
  const char* name;
  std::string schedule;
  // Saved as the job's next_run_at before load_due_jobs runs.
  std::string stored_next_run_at;
  // The stored next_run_at after the poll, and whether the job came out due.
  std::string next_run_at_after;
  bool due;
};

TEST_F(CronScheduler, ANextRunMoreThanAPeriodAheadIsRescheduledFromNow) {
  const std::string now = "2025-03-01T09:30:00.5+00:00";
  // Every minute, with now at 09:30:00.5, the next two occurrences are 09:31 and 09:32; a stored
  // next run later than the second is replaced by the first, so 09:32 stays and 09:32:00.001
  // becomes 09:31. Daily at 05:30 the two are the next two mornings, so the third morning is moved
  // back to the first. With one occurrence left both are that one; with none after now nothing
  // changes. A stored time already past is due and kept.
  const std::vector<ClockStepCase> cases = {
      {"every minute, two hours ahead", "* * * * *", "2025-03-01T11:31:00+00:00", "2025-03-01T09:31:00+00:00",
       false},
      {"every minute, at the second occurrence", "* * * * *", "2025-03-01T09:32:00+00:00",
       "2025-03-01T09:32:00+00:00", false},
      {"every minute, just past the second occurrence", "* * * * *", "2025-03-01T09:32:00.001+00:00",
       "2025-03-01T09:31:00+00:00", false},
      {"every minute, another offset", "* * * * *", "2025-03-01T13:31:00+02:00", "2025-03-01T09:31:00+00:00",
       false},
      {"every minute, the clock moved forward", "* * * * *", "2025-03-01T07:31:00+00:00",
       "2025-03-01T07:31:00+00:00", true},
      {"daily, twenty hours ahead", "30 5 * * *", "2025-03-02T05:30:00+00:00", "2025-03-02T05:30:00+00:00",
       false},
      {"daily, at the second occurrence", "30 5 * * *", "2025-03-03T05:30:00+00:00",
       "2025-03-03T05:30:00+00:00", false},
      {"daily, at the third occurrence", "30 5 * * *", "2025-03-04T05:30:00+00:00",
       "2025-03-02T05:30:00+00:00", false},
      {"a last occurrence, and a later stored time", "0 0 0 1 1 * 2026", "2027-01-01T00:00:00+00:00",
       "2026-01-01T00:00:00+00:00", false},
      {"no occurrence after now", "0 0 0 1 1 * 2024", "2027-01-01T00:00:00+00:00",
       "2027-01-01T00:00:00+00:00", false},
  };
  clock_->set_wall(at(now));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lines_before = log_.lines_of(kTarget).size();
    ScheduledJob job = make_job(c.name, "2025-01-01T00:00:00+00:00", c.schedule);
    // A last run later than now, as a clock that ran ahead would leave it; it is never rewritten.
    job.last_run_at = "2025-03-01T11:30:00.25+00:00";
    job.next_run_at = c.stored_next_run_at;
    save(job);

    const auto due = load_due_jobs(db_path_, *clock_);
    ASSERT_TRUE(due.has_value()) << due.error();
    EXPECT_EQ(std::count_if(due->begin(), due->end(), [&](const DueJob& d) { return d.job.id == job.id; }),
              c.due ? 1 : 0);
    const ScheduledJob after = stored(job.id);
    // Replaced times are written in +00:00, as 13:31+02:00 becoming 09:31+00:00 shows.
    EXPECT_EQ(after.next_run_at, c.next_run_at_after);
    EXPECT_EQ(after.last_run_at, job.last_run_at);
    std::vector<std::string> expected;
    // A changed next run brings exactly one line for one job; an unchanged one brings none.
    if (c.next_run_at_after != c.stored_next_run_at) expected.push_back(rescheduled_line(1));
    const auto lines = log_.lines_of(kTarget);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()),
        expected);

    auto connection = db::connect(db_path_);
    ASSERT_TRUE(connection.has_value());
    // Deleting the job keeps the next case's load to its own job, so a rescheduled line still
    // counts one.
    ASSERT_TRUE(delete_job(*connection, job.id).has_value());
  }
}

TEST_F(CronScheduler, AClockStepBackReschedulesEveryJobOfThePollInOneTransactionWithOneLine) {
  const std::string now = "2025-03-01T09:30:00.5+00:00";
  // Stored while the clock was two hours ahead; the one within a period, the
  // disabled one and the one without a next run stay as they are.
  std::vector<ScheduledJob> ahead;
  // Thirty jobs two hours ahead, each with its own created_at second.
  for (int i = 0; i < 30; ++i) {
    ScheduledJob job =
        make_job(fmt::format("ahead {}", i), fmt::format("2025-01-01T00:00:{:02}+00:00", i), "* * * * *");
    job.last_run_at = "2025-03-01T11:30:00.25+00:00";
    job.next_run_at = "2025-03-01T11:31:00+00:00";
    save(job);
    ahead.push_back(job);
  }
  ScheduledJob within = make_job("within", "2025-01-02T00:00:00+00:00", "30 5 * * *");
  within.next_run_at = "2025-03-02T05:30:00+00:00";
  // More than a period ahead, but disabled, so it is left as stored.
  ScheduledJob disabled = make_job("disabled", "2025-01-03T00:00:00+00:00", "* * * * *");
  disabled.enabled = false;
  disabled.next_run_at = "2025-03-01T11:31:00+00:00";
  ScheduledJob oneshot = make_job("oneshot", "2025-01-04T00:00:00+00:00", "oneshot");
  // Its schedule does not parse: warned about at every load and its next run left alone.
  oneshot.next_run_at = "2030-01-01T00:00:00+00:00";
  for (const auto& job : {within, disabled, oneshot}) save(job);
  clock_->set_wall(at(now));
  const std::string warning =
      "WARN Invalid cron schedule for job " + oneshot.id + ": Expected 5-7 cron fields, got 1";

  // A store that refuses one of the updates keeps every next run as it was.
  auto connection = db::connect(db_path_);
  ASSERT_TRUE(connection.has_value());
  // The trigger aborts the update of one job in the middle of the thirty, so any updates the load
  // made to others before it must be undone with it.
  ASSERT_TRUE(
      connection
          ->exec(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE OF next_run_at ON jobs WHEN NEW.id = '{}' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                             ahead[15].id))
          .has_value());
  auto refused = load_due_jobs(db_path_, *clock_);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  // The refused load still succeeds and returns no jobs; the refusal shows only as unchanged rows
  // and no rescheduled line.
  EXPECT_TRUE(refused->empty());
  for (const auto& job : ahead) EXPECT_EQ(stored(job.id).next_run_at, job.next_run_at) << job.name;
  // Only oneshot's warning: a refused batch logs no rescheduled line.
  EXPECT_EQ(log_.lines_of(kTarget), std::vector<std::string>{warning});

  ASSERT_TRUE(connection->exec("DROP TRIGGER refuse").has_value());
  auto due = load_due_jobs(db_path_, *clock_);
  ASSERT_TRUE(due.has_value()) << due.error();
  EXPECT_TRUE(due->empty());
  for (const auto& job : ahead) {
    const ScheduledJob after = stored(job.id);
    // 09:31 is the first occurrence after 09:30:00.5.
    EXPECT_EQ(after.next_run_at, "2025-03-01T09:31:00+00:00") << job.name;
    EXPECT_EQ(after.last_run_at, job.last_run_at) << job.name;
  }
  for (const auto& job : {within, disabled, oneshot}) EXPECT_EQ(stored(job.id), job) << job.name;
  // Both loads warn once about oneshot; only the second logs the one line covering all thirty
  // jobs.
  EXPECT_EQ(log_.lines_of(kTarget), (std::vector<std::string>{warning, warning, rescheduled_line(30)}));
}

TEST_F(CronScheduler, AfterTheClockMovedBackAnEveryMinuteJobRunsOnTheNextMinute) {
  ScheduledJob job = make_job("every minute", "2025-01-01T00:00:00+00:00", "* * * * *");
  // Stored while the clock was two hours ahead.
  job.last_run_at = "2025-03-01T11:30:00.5+00:00";
  job.next_run_at = "2025-03-01T11:31:00+00:00";
  save(job);
  auto fake = std::make_shared<FakeRunner>();
  std::vector<std::optional<std::string>> next_run_at_seen_by_runs;
  // Records the next_run_at held in the store while each run is in progress.
  fake->answer = [&](const ScheduledJob& ran) -> JobResult {
    next_run_at_seen_by_runs.push_back(stored(ran.id).next_run_at);
    return "t";
  };
  CronSchedulerOptions opts = options("2025-03-01T09:30:00.5+00:00");
  opts.run_job = runner_of(fake);

  // The poll at 09:30:00.5 reschedules, the one at 09:31:00.5 runs, the one at
  // 09:32:00.5 runs again.
  run_polls(std::move(opts), 3);

  EXPECT_EQ(fake->names.size(), 2u);
  const std::vector<std::optional<std::string>> seen = {"2025-03-01T09:31:00+00:00",
                                                        "2025-03-01T09:32:00+00:00"};
  // Each run sees the next run that made it due; the later value is stored only after the run.
  EXPECT_EQ(next_run_at_seen_by_runs, seen);
  const ScheduledJob after = stored(job.id);
  // Each wait moves the fake wall time by 60 s, to 09:32:00.5 at the third poll, written with
  // three fraction digits.
  EXPECT_EQ(after.last_run_at, "2025-03-01T09:32:00.500+00:00");
  EXPECT_EQ(after.next_run_at, "2025-03-01T09:33:00+00:00");
  const std::vector<std::string> expected = {
      "INFO Starting cron scheduler (poll interval: 60s)",
      "DEBUG Cron scheduler: polling for due jobs...",
      rescheduled_line(1),
      "DEBUG Cron scheduler: polling for due jobs...",
      "INFO Cron scheduler: job 'every minute' is due, executing...",
      "INFO Cron scheduler: job 'every minute' completed: t",
      "DEBUG Cron scheduler: polling for due jobs...",
      "INFO Cron scheduler: job 'every minute' is due, executing...",
      "INFO Cron scheduler: job 'every minute' completed: t",
  };
  EXPECT_EQ(log_.lines_of(kTarget), expected);
}

TEST_F(CronScheduler, ADatabaseThatCannotBeOpenedIsLoggedAtEveryPoll) {
  run_polls(options("2025-03-01T09:30:00+00:00"), 2, (dir_ / "no such folder" / "agent.db").string());
  // A failed open does not stop the scheduler: each of the two polls logs the open's error.
  EXPECT_EQ(count(log_, "ERROR Cron scheduler: DB error: DB open: unable to open database file"), 2u);
}

}  // namespace
}  // namespace zyr::jobs
