#pragma once
// The trigger registry: the dashboard's file-trigger definitions for this
// agent in their local form, and the two callbacks that a trigger firing
// would use (store a one-shot job, report the firing to the dashboard).
//
// The server sync creates the registry, registers both callbacks and refills
// the list after every successful trigger poll. Nothing in this build reads
// the list, watches the trigger folders or calls the callbacks.
//
// Log target kServerSyncLogTarget.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/api_bodies.hpp"
#include "dashboard/client.hpp"
#include "db/sqlite.hpp"
#include "jobs/job_records.hpp"
#include "records/trigger_config.hpp"
#include "util/clock.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::dashboard {

// The command layer's target, which the server sync and the trigger
// callbacks log under.
inline constexpr std::string_view kServerSyncLogTarget = "zyr_agent_cli";

// One trigger in the registry's form.
struct WatchedTrigger {
  std::string id;  // local version-4 UUID, new at every conversion
  std::string name;
  std::string watch_path;
  std::string glob_pattern;
  std::vector<std::string> exclude_patterns;  // empty unless the dashboard sent an array of strings
  std::string destination;
  std::string protocol;
  std::string created_at;         // RFC 3339, at conversion
  std::string updated_at;         // RFC 3339, read a second time at conversion
  std::string server_trigger_id;  // the dashboard's id of the trigger
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::optional<std::string> password;  // always absent: the trigger's password is not kept
  std::optional<std::string> private_key_path;
  std::uint64_t debounce_ms = 0;  // debounceSeconds × 1000, a negative count as 0
  std::optional<std::uint16_t> port;
  bool enabled = false;  // status is exactly "enabled" or "active"
  bool operator==(const WatchedTrigger&) const = default;

  // The conversion above; reads the wall time of `clock` and the random source
  // only.
  static WatchedTrigger from_trigger_config(const records::TriggerConfig& trigger,
                                            const Clock& clock = *runtime::system_clock());
};

// One record per trigger, in order; a disabled trigger is kept (enabled false).
std::vector<WatchedTrigger> convert_server_triggers(const std::vector<records::TriggerConfig>& triggers,
                                                    const Clock& clock = *runtime::system_clock());

// Stores a one-shot job that a firing created; success or an error text.
using TriggerJobFn = std::function<std::expected<void, std::string>(const jobs::ScheduledJob& job)>;
// Reports a firing: (trigger's server id, trigger name, matched file, file
// size in bytes, job id, status text). The name and the job id are not used.
using TriggerFiringFn = std::function<std::expected<void, std::string>(
    const std::string& trigger_id, const std::string& trigger_name, const std::string& matched_file,
    std::int64_t file_size, const std::optional<std::string>& job_id, const std::string& status)>;
// Shared, callable from any thread; a slot holds one reference.
using TriggerJobCallback = std::shared_ptr<const TriggerJobFn>;
using TriggerFiringCallback = std::shared_ptr<const TriggerFiringFn>;

// The registry. Its three members are locked separately; every operation
// takes one lock for its own length and never two, so clearing and then
// adding are two steps that a reader could see between. Shared through a
// std::shared_ptr by its creator; every member may be called from any thread.
class TriggerWatcher final {
 public:
  // An empty registry without callbacks. The connection only proves that the
  // database opens: it is closed at once. Fails only when memory runs out.
  [[nodiscard]] static std::expected<std::shared_ptr<TriggerWatcher>, std::string> create(
      db::Connection connection);

  TriggerWatcher() = default;
  TriggerWatcher(const TriggerWatcher&) = delete;
  TriggerWatcher& operator=(const TriggerWatcher&) = delete;

  // Replace the callback of the slot, releasing the previous one.
  void set_job_callback(TriggerJobCallback callback);
  void set_firing_callback(TriggerFiringCallback callback);
  TriggerJobCallback job_callback() const;
  TriggerFiringCallback firing_callback() const;

  void clear_triggers();
  // Appends the records in their order. Fails only when memory runs out
  // (nothing is appended then).
  [[nodiscard]] std::expected<void, std::string> add_triggers(std::vector<WatchedTrigger> triggers);
  // A copy of the records.
  std::vector<WatchedTrigger> triggers() const;

 private:
  mutable std::mutex triggers_mutex_;
  std::vector<WatchedTrigger> triggers_;
  mutable std::mutex job_callback_mutex_;
  TriggerJobCallback job_callback_;
  mutable std::mutex firing_callback_mutex_;
  TriggerFiringCallback firing_callback_;
};

// The body of the job callback. Opens the database (no schema steps), inserts
// the job as a new row (last_run_at and next_run_at NULL, no password) and
// logs INFO "Created oneShot job '{}' in database". Runs nothing. Blocking.
// Errors: "Failed to open database: {}", "Failed to create job: {}" (SQLite's
// texts; an unflushed commit as jobs::kUnflushedJobRow words it); nothing is
// logged on failure.
[[nodiscard]] std::expected<void, std::string> create_trigger_job(const std::string& database_path,
                                                                  const jobs::ScheduledJob& job);

// The body of the firing callback. Builds a dashboard client for
// `dashboard_url` and `agent_key` with `agent_id`, and starts
// report_trigger_firing_task on `executor` with the report {matchedFile,
// fileSize, status}, without waiting for it. Error: "Failed to create
// dashboard client: {}".
[[nodiscard]] std::expected<void, std::string> on_trigger_fired(
    const runtime::Executor& executor, const std::string& dashboard_url, const std::string& agent_key,
    const std::string& agent_id, const std::string& trigger_id, const std::string& matched_file,
    std::int64_t file_size, const std::string& status);

// Sends the report; its failure logs WARN "Failed to report trigger firing to
// server: {}". Nothing is logged on success.
runtime::Task<void> report_trigger_firing_task(DashboardClient client, std::string trigger_id,
                                               TriggerFiringReport report);

// The callbacks the server sync registers: each holds its own copies.
TriggerJobCallback make_trigger_job_callback(std::string database_path);
TriggerFiringCallback make_trigger_firing_callback(runtime::Executor executor, std::string dashboard_url,
                                                   std::string agent_key, std::string agent_id);

}  // namespace zyr::dashboard
