#pragma once
// The server sync: the background task of a running, registered agent that
// imports the jobs the dashboard assigned to it, runs each newly imported
// one-shot job once, reports that run, and keeps the trigger registry filled
// with the dashboard's trigger definitions. Log target kServerSyncLogTarget.
//
// Jobs already in the local table (same server_job_id) are never updated,
// run or deleted by it. No failure ends the task: every error is logged and
// the next tick tries again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "dashboard/client.hpp"
#include "dashboard/triggers.hpp"
#include "jobs/executor.hpp"
#include "jobs/job_records.hpp"
#include "records/job_config.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::dashboard {

// The period of the sync cycle.
inline constexpr std::chrono::seconds kServerSyncPeriod{30};

// Runs one imported one-shot job to its end on `queue`: the transfer id, or
// an error text.
using OneShotRunner =
    std::function<runtime::Task<jobs::JobResult>(std::shared_ptr<core::TransferQueue>, jobs::ScheduledJob)>;

// The seams of the task, with the agent's values as defaults.
struct ServerSyncOptions {
  std::chrono::nanoseconds period = kServerSyncPeriod;
  // The cycle timer reads the time and sleeps on it.
  std::shared_ptr<const Clock> clock = runtime::system_clock();
  // Given to every dashboard client the task builds.
  DashboardClientSeams client_seams;
  // Default: execute_job with the queue, the job and no hooks.
  OneShotRunner run_one_shot = [](std::shared_ptr<core::TransferQueue> queue, jobs::ScheduledJob job) {
    return jobs::execute_job(std::move(queue), std::move(job), std::nullopt);
  };
  // Called once with the registry when the task has made one, so a test can
  // look at it while the task runs.
  std::function<void(std::weak_ptr<TriggerWatcher>)> registry_created_for_testing;
};

// What one import stored: how many jobs were inserted, and the inserted jobs
// that are one-shot, in the dashboard's order, enabled or not.
struct ImportResult {
  std::int32_t inserted = 0;
  std::vector<jobs::ScheduledJob> one_shot_jobs;
};

// The job as the sync stores it: a new local id, schedule "oneshot" for a
// one-shot job, run times absent, the dashboard's id as server_job_id, the
// connection fields copied, and always 3 retries, a 1000 ms backoff, no
// bandwidth cap, no encryption, no hooks and no exclusions (the dashboard's
// retry, hook and compression settings are not used). created_at is the wall
// time of `clock`.
jobs::ScheduledJob imported_job(const records::JobConfig& config,
                                const Clock& clock = *runtime::system_clock());

// Blocking. Opens the database (no schema steps) and stores each job that is
// not there yet (import_job_if_new), in list order: a stored job logs INFO
// "Server sync: imported job '{}' (server_id={})", a job that cannot be
// stored logs WARN "Server sync: failed to import job: {}" and is skipped, a
// known one is skipped silently. The error is SQLite's text of the failed
// open (nothing is imported then).
[[nodiscard]] std::expected<ImportResult, std::string> import_server_jobs(
    std::string database_path, std::vector<records::JobConfig> server_jobs,
    const Clock& clock = *runtime::system_clock());

// The task body. Once at its start it takes the timer's first tick (the first
// cycle comes one period later) and opens the database: on failure ERROR
// "Failed to open database for trigger watcher: {}" and no cycle ever polls
// triggers; on success INFO "File watcher started", the registry with its two
// callbacks, INFO "Trigger watcher callbacks registered". Each cycle then
// builds a new client, refreshes the triggers (with the registry), polls the
// jobs, imports the new ones on the blocking pool and runs the new one-shot
// jobs one after another, each on a queue of its own, reporting each run.
// `queue` is only read for its shutdown flag: a cycle that finds it set logs
// INFO "Shutdown in progress, stopping server sync loop" and the task returns.
// Otherwise it ends when aborted.
runtime::Task<void> run_server_sync(std::string database_path, std::string dashboard_url,
                                    std::string agent_key, std::string agent_id,
                                    std::shared_ptr<core::TransferQueue> queue,
                                    ServerSyncOptions options = {});

}  // namespace zyr::dashboard
