/*
 * Runs one stored job at once and records the run. The job is looked up and the store is checked
 * as writable. The executor then runs it with the caller's hook stop, and a JobRun row is saved
 * with the times read around the execution. The row's id is returned on success.
 */
#include "jobs/job_scheduler.hpp"

#include <utility>

#include <fmt/format.h>

#include "jobs/executor.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zyr::jobs {

runtime::Task<std::expected<std::string, std::string>> JobScheduler::run_job_now(
    std::string id, core::HookStopPtr hook_stop) {
  auto found = get_job(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A lookup error passes through unchanged; a lookup that succeeds but finds no row becomes "not
  // found".
  if (!*found) co_return std::unexpected(fmt::format("Job {} not found", id));
  // Before the transfer: a run that moves a file but cannot be recorded
  // would replace the destination behind the store's back.
  if (auto writable = check_store_writable(connection_); !writable)
    co_return std::unexpected(std::move(writable.error()));
  ScheduledJob job = std::move(**found);
  std::optional<records::JobHooks> hooks = job.hooks;
  std::shared_ptr<core::TransferQueue> queue = queue_;

  const std::string started_at = time::format_rfc3339_store(clock_->wall());
  ExecutorOptions options;
  options.hook_stop = std::move(hook_stop);
  const JobResult result =
      co_await execute_job(std::move(queue), std::move(job), std::move(hooks), std::move(options));
  JobRun run;
  run.id = uuid::new_v4();
  run.job_id = id;
  run.started_at = started_at;
  run.completed_at = time::format_rfc3339_store(clock_->wall());
  run.status = result ? JobRunStatus::Success : JobRunStatus::Failed;
  if (!result) run.error_message = result.error();

  // A failed save wins over the executor's outcome, even for a successful transfer.
  if (auto saved = save_job_run(connection_, run); !saved)
    co_return std::unexpected(std::move(saved.error()));
  if (!result) co_return std::unexpected(result.error());
  // The run's id, not the transfer id the executor returned.
  co_return run.id;
}

}  // namespace zyr::jobs
