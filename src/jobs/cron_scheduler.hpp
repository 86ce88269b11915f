#pragma once
// The cron scheduler: the long-lived task that runs stored jobs when their
// schedules fall due. Log target zyr_agent::jobs::cron_scheduler.
//
// Every poll (the first at once, then every 60 s on a fixed grid; ticks missed
// while a poll ran fire at once, one poll each) opens its own connection,
// steps through every job (holding only the due ones; the task keeps the parsed
// schedules by their text from poll to poll), and runs the enabled, due jobs
// whose schedules parse and
// can fire at all, one after another, through execute_job on the shared queue
// without hooks. Only a successful run writes the job's last_run_at (the run's
// start) and next_run_at (the schedule's first occurrence after that start, or
// NULL); after a failure both stay, so the job runs again at the next poll. A
// job whose last successful run left no later occurrence (last_run_at set,
// next_run_at NULL) is not due again, and a schedule with no occurrence at all
// never runs. A stored next_run_at later than the schedule's second occurrence
// after the poll's now (the wall clock stepped back by more than a period) is
// rescheduled to the first occurrence after now and stored, every such job of
// the poll in one transaction with one INFO line; a clock that moves forward
// changes nothing. The database work runs on the
// blocking pool with a connection of its own per step; the task holds no
// connection and no lock between polls, and no failure ends it.
//
// The schedule operations (parse_cron_schedule, next_run_after) are in
// jobs/cron.hpp, included here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "jobs/cron.hpp"
#include "jobs/cron_schedule_cache.hpp"
#include "jobs/executor.hpp"
#include "jobs/job_records.hpp"
#include "util/runtime/runtime.hpp"
#include "util/time.hpp"

namespace zyr::jobs {

// The poll period in seconds, as the start line prints it.
inline constexpr std::uint64_t CRON_POLL_INTERVAL_SECS = 60;

// Runs one due job to its end: the transfer id, or an error text.
using CronJobRunner =
    std::function<runtime::Task<JobResult>(std::shared_ptr<core::TransferQueue>, ScheduledJob)>;

// The seams of the scheduler, with the real implementations as defaults.
struct CronSchedulerOptions {
  // Its wall time is the "now" of due tests, run start times and next runs
  // (read on the task's thread and on blocking-pool threads); its steady time
  // and sleep drive the poll timer.
  std::shared_ptr<const Clock> clock = runtime::system_clock();
  // The poll period. Default: CRON_POLL_INTERVAL_SECS seconds.
  std::chrono::nanoseconds poll_period = std::chrono::seconds(CRON_POLL_INTERVAL_SECS);
  // Runs a due job. Default: execute_job with the queue, the job and no hooks.
  CronJobRunner run_job = [](std::shared_ptr<core::TransferQueue> queue, ScheduledJob job) {
    return execute_job(std::move(queue), std::move(job), std::nullopt);
  };
};

// A job found due in a poll, with the schedule parsed in that poll; the same
// schedule gives the job's next run after a successful run.
struct DueJob {
  ScheduledJob job;
  CronSchedule schedule;
};

// Spawns cron_scheduler_loop on `executor` and returns its handle at once;
// logs nothing itself. The task never returns by itself: it ends when aborted
// or when the runtime ends. `database_path` names a file that was migrated.
runtime::TaskHandle start_cron_scheduler(runtime::Executor executor, std::string database_path,
                                         std::shared_ptr<core::TransferQueue> queue,
                                         CronSchedulerOptions options = {});

// The task body. Logs INFO "Starting cron scheduler (poll interval: {}s)"
// (always CRON_POLL_INTERVAL_SECS), then polls for ever; each poll logs DEBUG
// "Cron scheduler: polling for due jobs...", and ERROR "Cron scheduler:
// blocking task error: {}" or "Cron scheduler: DB error: {}" when the jobs
// could not be loaded; each due job logs INFO "Cron scheduler: job '{}' is due,
// executing..." and then INFO "Cron scheduler: job '{}' completed: {}" (name,
// transfer id) or ERROR "Cron scheduler: job '{}' failed: {}" (name, error).
runtime::Task<void> cron_scheduler_loop(std::string database_path, std::shared_ptr<core::TransferQueue> queue,
                                        CronSchedulerOptions options = {});

// Blocking. Connects to the database (no migration), reads the wall time of
// `clock` once and steps through the jobs (newest created_at first), keeping,
// in that order, the enabled jobs with a non-empty schedule that parses, has
// an occurrence at all (30 February has none) and that are due at that time;
// only the due jobs are held. Schedules are parsed through `cache`, once per
// schedule text while jobs keep it. A job whose next_run_at lies beyond the
// schedule's second occurrence after that time (or beyond its only one left)
// is not due in this poll; after the listing, every such job gets the first
// occurrence after that time as its next run (last_run_at unchanged), all in
// one transaction, and the poll logs one INFO line "Cron scheduler: the clock
// moved back; jobs rescheduled from now because their next run lay more than
// one period ahead: {}" (their number). A schedule that does not parse logs
// WARN "Invalid cron schedule for job {}: {}" (id, parse error) and skips the
// job. Errors: "DB open: {}" (SQLite's text), the listing's error text
// unchanged (a row that cannot be read fails the whole poll; the warnings of
// the rows before it have been logged by then).
[[nodiscard]] std::expected<std::vector<DueJob>, std::string> load_due_jobs(const std::string& database_path,
                                                                            const Clock& clock,
                                                                            ScheduleCache& cache);
// The same with a cache of its own.
[[nodiscard]] std::expected<std::vector<DueJob>, std::string> load_due_jobs(const std::string& database_path,
                                                                            const Clock& clock);

// Due when next_run_at is absent and the job never completed a scheduled run
// (last_run_at absent), or when `now` is at or after the instant next_run_at
// names (any RFC 3339 offset). A next_run_at that does not parse logs WARN
// "Invalid next_run_at for job {}: {}" (id, parse error) and is not due.
bool is_job_due(const ScheduledJob& job, time::UtcTime now);

// Blocking. Connects to the database and stores last_run_at (run_started_at in
// the store form) and next_run_at (NULL when absent) for the job. Every failure
// is dropped without a log line: the job then simply stays due.
void record_job_run_times(const std::string& database_path, const std::string& job_id,
                          const std::optional<std::string>& next_run_at, time::UtcTime run_started_at);

}  // namespace zyr::jobs
