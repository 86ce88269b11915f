#include "jobs/cron_scheduler.hpp"

#include <utility>

#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "util/log.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::jobs {
namespace {

constexpr std::string_view kTarget = "zyr_agent::jobs::cron_scheduler";

// One due job: run it, and after a success store its run times. The
// timestamps are written before the next job starts.
runtime::Task<void> run_due_job(const std::string& database_path,
                                const std::shared_ptr<core::TransferQueue>& queue,
                                const CronSchedulerOptions& options, DueJob due) {
  const time::UtcTime run_started_at = options.clock->wall();
  log::info(kTarget, "Cron scheduler: job '{}' is due, executing...", due.job.name);

  auto run = options.run_job(queue, due.job);
  const JobResult result = co_await std::move(run);
  if (!result) {
    log::error(kTarget, "Cron scheduler: job '{}' failed: {}", due.job.name, result.error());
    co_return;
  }
  log::info(kTarget, "Cron scheduler: job '{}' completed: {}", due.job.name, *result);

  std::optional<std::string> next_run_at;
  if (const auto next = next_run_after(due.schedule, run_started_at))
    next_run_at = time::format_rfc3339_store(*next);
  auto record = [path = database_path, id = due.job.id, next_run_at = std::move(next_run_at),
                 run_started_at] { record_job_run_times(path, id, next_run_at, run_started_at); };
  // The outcome is not looked at: a failed update leaves the job due, which is
  // the state a failed run leaves too.
  (void)co_await runtime::spawn_blocking(std::move(record));
}

// A stored next run later than the schedule's second occurrence after `now`
// was computed under a clock that ran ahead of this one by more than a period
// (an NTP step back, a restored snapshot); waiting for it would skip every run
// in between. Gives the first occurrence after `now` then. A schedule with one
// occurrence left bounds the stored time by that one. Nothing when the stored
// time is within bounds, does not parse (the due test warns about it) or the
// schedule has no occurrence after `now`.
std::optional<time::UtcTime> rescheduled_run(const ScheduledJob& job, const CronSchedule& schedule,
                                             time::UtcTime now) {
  if (!job.next_run_at) return std::nullopt;
  const auto stored = time::parse_rfc3339(*job.next_run_at);
  const auto first = next_run_after(schedule, now);
  if (!stored || !first) return std::nullopt;
  if (*stored <= next_run_after(schedule, *first).value_or(*first)) return std::nullopt;
  return first;
}

// Moves a stale next run back to the schedule's first occurrence after `now`
// and stores it beside the job's last_run_at as it was. A failed store is
// dropped like a failed update after a run: the next poll finds the old value
// and reschedules again.
void reschedule_if_clock_moved_back(db::Connection& connection, ScheduledJob& job,
                                    const CronSchedule& schedule, time::UtcTime now) {
  const auto next = rescheduled_run(job, schedule, now);
  if (!next) return;
  std::string next_run_at = time::format_rfc3339_store(*next);
  log::info(kTarget,
            "Job {} ({}): next run {} is more than one period ahead, the clock moved back; rescheduled to {}",
            job.name, job.id, *job.next_run_at, next_run_at);
  (void)update_job_timestamps(connection, job.id, job.last_run_at, next_run_at);
  job.next_run_at = std::move(next_run_at);
}

}  // namespace

runtime::TaskHandle start_cron_scheduler(runtime::Executor executor, std::string database_path,
                                         std::shared_ptr<core::TransferQueue> queue,
                                         CronSchedulerOptions options) {
  return runtime::spawn(std::move(executor),
                        cron_scheduler_loop(std::move(database_path), std::move(queue), std::move(options)));
}

runtime::Task<void> cron_scheduler_loop(std::string database_path, std::shared_ptr<core::TransferQueue> queue,
                                        CronSchedulerOptions options) {
  log::info(kTarget, "Starting cron scheduler (poll interval: {}s)", CRON_POLL_INTERVAL_SECS);
  runtime::Interval interval(options.poll_period, runtime::Interval::FirstTick::Now, options.clock);
  while (true) {
    co_await interval.tick();
    log::debug(kTarget, "Cron scheduler: polling for due jobs...");

    auto load = [path = database_path, clock = options.clock] { return load_due_jobs(path, *clock); };
    auto loaded = co_await runtime::spawn_blocking(std::move(load));
    if (!loaded) {
      log::error(kTarget, "Cron scheduler: blocking task error: {}", loaded.error().display());
      continue;
    }
    if (!*loaded) {
      log::error(kTarget, "Cron scheduler: DB error: {}", loaded->error());
      continue;
    }
    for (DueJob& due : **loaded) {
      auto run = run_due_job(database_path, queue, options, std::move(due));
      co_await std::move(run);
    }
  }
}

std::expected<std::vector<DueJob>, std::string> load_due_jobs(const std::string& database_path,
                                                              const Clock& clock) {
  return or_out_of_memory(
      [&]() -> std::expected<std::vector<DueJob>, std::string> {
        auto connection = db::connect(database_path);
        if (!connection) return std::unexpected("DB open: " + connection.error().display());
        auto jobs = list_jobs(*connection);
        if (!jobs) return std::unexpected(std::move(jobs.error()));

        const time::UtcTime now = clock.wall();
        std::vector<DueJob> due;
        for (ScheduledJob& job : *jobs) {
          if (!job.enabled || job.schedule.empty()) continue;
          auto schedule = parse_cron_schedule(job.schedule);
          if (!schedule) {
            log::warn(kTarget, "Invalid cron schedule for job {}: {}", job.id, schedule.error());
            continue;
          }
          // A schedule that never fires gives no time to run at, not even the
          // first run of a job that has no next run yet.
          if (!schedule->has_occurrence()) continue;
          reschedule_if_clock_moved_back(*connection, job, *schedule, now);
          if (is_job_due(job, now)) due.push_back(DueJob{std::move(job), *schedule});
        }
        return due;
      },
      [] { return std::unexpected(std::string("out of memory")); });
}

bool is_job_due(const ScheduledJob& job, time::UtcTime now) {
  // A successful run that found no later occurrence leaves next_run_at NULL
  // beside its last_run_at: the schedule is used up, and running the job at
  // every poll from then on would be wrong.
  if (!job.next_run_at) return !job.last_run_at.has_value();
  // Out of memory, the job is not due now; the next poll asks again.
  return or_out_of_memory(
      [&]() -> bool {
        const auto next = time::parse_rfc3339(*job.next_run_at);
        if (!next) {
          log::warn(kTarget, "Invalid next_run_at for job {}: {}", job.id, next.error());
          return false;
        }
        return now >= *next;
      },
      [] { return false; });
}

void record_job_run_times(const std::string& database_path, const std::string& job_id,
                          const std::optional<std::string>& next_run_at, time::UtcTime run_started_at) {
  // Every failure here, running out of memory too, is dropped: the job stays due.
  or_out_of_memory(
      [&] {
        auto connection = db::connect(database_path);
        if (!connection) return;
        const std::optional<std::string> last_run_at = time::format_rfc3339_store(run_started_at);
        (void)update_job_timestamps(*connection, job_id, last_run_at, next_run_at);
      },
      [] {});
}

}  // namespace zyr::jobs
