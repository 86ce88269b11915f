#include "jobs/cron_scheduler.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "util/log.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::jobs {
namespace {

constexpr std::string_view kTarget = "zyr_agent::jobs::cron_scheduler";

// A job whose run times cannot be stored would stay due and run again at
// every poll, moving its file each time: the store is tried first.
std::expected<void, std::string> store_writable(const std::string& database_path) {
  auto connection = db::connect(database_path);
  if (!connection) return std::unexpected("DB open: " + connection.error().display());
  return check_store_writable(*connection);
}

// One due job: run it, and after a success store its run times. The
// timestamps are written before the next job starts.
runtime::Task<void> run_due_job(const std::string& database_path,
                                const std::shared_ptr<core::TransferQueue>& queue,
                                const CronSchedulerOptions& options, DueJob due) {
  const time::UtcTime run_started_at = options.clock->wall();
  log::info(kTarget, "Cron scheduler: job '{}' is due, executing...", due.job.name);

  auto check = [path = database_path] { return store_writable(path); };
  auto writable = co_await runtime::spawn_blocking(std::move(check));
  if (!writable || !*writable) {
    log::error(kTarget, "Cron scheduler: job '{}' failed: {}", due.job.name,
               writable ? writable->error() : writable.error().display());
    co_return;
  }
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
// time is within bounds or the schedule has no occurrence after `now`.
std::optional<time::UtcTime> rescheduled_run(const CachedSchedule& cached, time::UtcTime stored) {
  if (!cached.first || stored <= *cached.latest) return std::nullopt;
  return cached.first;
}

// Stores the first occurrence after `now` as the next run of every job whose
// stored one lies too far ahead, in one transaction, and logs one INFO line
// with their number. A failure is dropped like a failed update after a run:
// the next poll finds the old values and tries again.
void reschedule_after_clock_step(db::Connection& connection, ScheduleCache& cache, time::UtcTime now) {
  auto rewritten =
      rewrite_next_runs(connection, [&](std::string_view schedule, std::string_view next_run_at) {
        const CachedSchedule& cached = cache.look_up(schedule, now);
        const auto stored = time::parse_rfc3339(next_run_at);
        if (!cached.fires || !stored) return std::optional<std::string>();
        const auto next = rescheduled_run(cached, *stored);
        return next ? std::optional<std::string>(time::format_rfc3339_store(*next)) : std::nullopt;
      });
  if (rewritten && *rewritten > 0)
    log::info(kTarget,
              "Cron scheduler: the clock moved back; jobs rescheduled from now because their next run lay "
              "more than one period ahead: {}",
              *rewritten);
}

// The stored next run of a job that has one, or nothing (with a WARN line)
// when it is not RFC 3339.
std::optional<time::UtcTime> stored_next_run(const ScheduledJob& job) {
  const auto next = time::parse_rfc3339(*job.next_run_at);
  if (!next) {
    log::warn(kTarget, "Invalid next_run_at for job {}: {}", job.id, next.error());
    return std::nullopt;
  }
  return *next;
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
  // Shared with the blocking step, which may outlive an aborted task; the
  // polls use it one after another.
  const auto cache = std::make_shared<ScheduleCache>();
  while (true) {
    co_await interval.tick();
    log::debug(kTarget, "Cron scheduler: polling for due jobs...");

    auto load = [path = database_path, clock = options.clock, cache] {
      return load_due_jobs(path, *clock, *cache);
    };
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
                                                              const Clock& clock, ScheduleCache& cache) {
  return or_out_of_memory(
      [&]() -> std::expected<std::vector<DueJob>, std::string> {
        auto connection = db::connect(database_path);
        if (!connection) return std::unexpected("DB open: " + connection.error().display());

        // The rows are looked at as they are read: a poll holds the due jobs
        // only, whatever the size of the table.
        const time::UtcTime now = clock.wall();
        std::vector<DueJob> due;
        bool clock_stepped_back = false;
        auto listed = for_each_job(*connection, [&](ScheduledJob& job) {
          if (!job.enabled || job.schedule.empty()) return;
          const CachedSchedule& cached = cache.look_up(job.schedule, now);
          if (!cached.schedule) {
            log::warn(kTarget, "Invalid cron schedule for job {}: {}", job.id, cached.schedule.error());
            return;
          }
          // A schedule that never fires gives no time to run at, not even the
          // first run of a job that has no next run yet.
          if (!cached.fires) return;
          if (job.next_run_at) {
            const auto next = stored_next_run(job);
            if (!next) return;
            // Rescheduled from now, the job's next run lies ahead: not due.
            if (rescheduled_run(cached, *next)) {
              clock_stepped_back = true;
              return;
            }
            if (now < *next) return;
          } else if (!is_job_due(job, now)) {
            return;
          }
          due.push_back(DueJob{std::move(job), *cached.schedule});
        });
        if (listed && clock_stepped_back) reschedule_after_clock_step(*connection, cache, now);
        cache.end_poll();
        if (!listed) return std::unexpected(std::move(listed.error()));
        return due;
      },
      [] { return std::unexpected(std::string("out of memory")); });
}

std::expected<std::vector<DueJob>, std::string> load_due_jobs(const std::string& database_path,
                                                              const Clock& clock) {
  ScheduleCache cache;
  return load_due_jobs(database_path, clock, cache);
}

bool is_job_due(const ScheduledJob& job, time::UtcTime now) {
  // A successful run that found no later occurrence leaves next_run_at NULL
  // beside its last_run_at: the schedule is used up, and running the job at
  // every poll from then on would be wrong.
  if (!job.next_run_at) return !job.last_run_at.has_value();
  // Out of memory, the job is not due now; the next poll asks again.
  return or_out_of_memory(
      [&]() -> bool {
        const auto next = stored_next_run(job);
        return next && now >= *next;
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
