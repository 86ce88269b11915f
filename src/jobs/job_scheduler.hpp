#pragma once
// The jobs command's handle on the job store: a transfer queue of this process
// alone and one open connection. Built once per run of `jobs`, used by that one
// task only (the connection's thread rules hold), dropped at its end.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hooks.hpp"
#include "core/queue.hpp"
#include "db/sqlite.hpp"
#include "jobs/cron.hpp"
#include "jobs/job_records.hpp"
#include "jobs/persistence.hpp"
#include "util/clock.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::jobs {

class JobScheduler final {
 public:
  // `clock`'s wall time is the "now" from which enable_job computes a next run
  // and which dates the runs of run_job_now.
  JobScheduler(std::shared_ptr<core::TransferQueue> queue, db::Connection connection,
               std::shared_ptr<const Clock> clock = runtime::system_clock())
      : queue_(std::move(queue)), connection_(std::move(connection)), clock_(std::move(clock)) {}

  // The job store's operations (persistence.hpp) on this handle's connection,
  // with their results and texts unchanged.
  [[nodiscard]] std::expected<void, std::string> save_job(const ScheduledJob& job) {
    return jobs::save_job(connection_, job);
  }
  [[nodiscard]] std::expected<void, std::string> delete_job(std::string_view id) {
    return jobs::delete_job(connection_, id);
  }
  [[nodiscard]] std::expected<void, std::string> set_job_enabled(std::string_view id, bool enabled) {
    return jobs::set_job_enabled(connection_, id, enabled);
  }
  // Enables the job whose schedule is `schedule`, with its next run computed
  // from now (next_run_at_after): a run missed while it was disabled is not
  // made up at once. Errors as jobs::enable_job's.
  [[nodiscard]] std::expected<void, std::string> enable_job(std::string_view id, std::string_view schedule) {
    return jobs::enable_job(connection_, id, next_run_at_after(schedule, clock_->wall()));
  }
  [[nodiscard]] std::expected<void, std::string> for_each_job(
      const std::function<void(ScheduledJob&)>& visit) {
    return jobs::for_each_job(connection_, visit);
  }
  [[nodiscard]] std::expected<std::optional<ScheduledJob>, std::string> get_job(std::string_view id) {
    return jobs::get_job(connection_, id);
  }

  // Runs the stored job `id` once now, with its own hooks, on this handle's
  // queue, then stores one job_runs row (status, the UTC times read just
  // before and just after the run, the engine's error text). Returns the new
  // run's id, or the failure text: get_job's error, "Job {} not found" or
  // check_store_writable's error (then nothing runs and no row is written), the
  // engine's error, or save_job_run's error (also after a successful
  // transfer). `hook_stop` ends the job's hooks while the run goes on to be
  // recorded (ExecutorOptions::hook_stop). Suspends while the job runs.
  [[nodiscard]] runtime::Task<std::expected<std::string, std::string>> run_job_now(
      std::string id, core::HookStopPtr hook_stop);

 private:
  std::shared_ptr<core::TransferQueue> queue_;
  db::Connection connection_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace zyr::jobs
