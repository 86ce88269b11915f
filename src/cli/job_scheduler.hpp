#pragma once
// The jobs command's handle on the job store: the database path, a transfer
// queue of this process alone and the open connection. Built once per run of
// `jobs`, used by that one task only, dropped at its end.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue.hpp"
#include "db/sqlite.hpp"
#include "jobs/persistence.hpp"
#include "jobs/scheduler.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

class JobScheduler final {
 public:
  JobScheduler(std::filesystem::path database_path, std::shared_ptr<core::TransferQueue> queue,
               db::Connection connection)
      : database_path_(std::move(database_path)), queue_(std::move(queue)), store_(std::move(connection)) {}

  const std::filesystem::path& database_path() const { return database_path_; }

  // The job store's operations on this handle's connection, with their texts.
  std::expected<void, std::string> save_job(const jobs::ScheduledJob& job) { return store_.save_job(job); }
  std::expected<void, std::string> delete_job(std::string_view id) { return store_.delete_job(id); }
  std::expected<void, std::string> set_job_enabled(std::string_view id, bool enabled) {
    return store_.set_job_enabled(id, enabled);
  }
  std::expected<std::vector<jobs::ScheduledJob>, std::string> list_jobs() { return store_.list_jobs(); }
  std::expected<std::optional<jobs::ScheduledJob>, std::string> get_job(std::string_view id) {
    return jobs::get_job(store_.connection(), id);
  }

  // Runs the stored job `id` once now, with its own hooks, on this handle's
  // queue, then stores one job_runs row (status, the UTC times read just
  // before and just after the run, the engine's error text). Returns the new
  // run's id, or the failure text: get_job's error, "Job {} not found" (then
  // nothing runs and no row is written), the engine's error, or save_job_run's
  // error (also after a successful transfer). Suspends while the job runs.
  runtime::Task<std::expected<std::string, std::string>> run_job_now(std::string id);

 private:
  std::filesystem::path database_path_;
  std::shared_ptr<core::TransferQueue> queue_;
  jobs::JobStore store_;
};

}  // namespace zyr::cli
