/*
 * Turns the dashboard's trigger definitions into WatchedTrigger records and keeps them in
 * TriggerWatcher, a registry that holds its trigger list, job callback and firing callback each
 * behind a mutex of its own. make_trigger_job_callback and make_trigger_firing_callback build the
 * callbacks. The first binds a database path and inserts a job row over a fresh connection on each
 * call. The second binds the dashboard credentials and, on each firing, builds a client and spawns
 * a task that reports the firing and logs it if that fails. Running out of memory on these paths
 * becomes an error text, through guarded or or_out_of_memory.
 */
#include "dashboard/triggers.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "db/database.hpp"
#include "db/write_failure.hpp"
#include "jobs/persistence.hpp"
#include "util/log.hpp"
#include "util/out_of_memory.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zyr::dashboard {
namespace {

// The patterns when `value` is an array of strings only; anything else gives
// none, so a malformed list can never exclude some files and not others.
std::vector<std::string> exclude_patterns_of(const std::optional<json::Value>& value) {
  // An absent list means no exclusions.
  if (!value) return {};
  const json::Array* array = value->as_array();
  if (array == nullptr) return {};
  std::vector<std::string> patterns;
  patterns.reserve(array->size());
  for (const json::Value& element : *array) {
    const std::string* pattern = element.as_string();
    // One non-string element discards the whole list: ["*.tmp", 3] gives no patterns at all.
    if (pattern == nullptr) return {};
    patterns.push_back(*pattern);
  }
  return patterns;
}

std::string now_text(const Clock& clock) {
  return time::format_rfc3339_store(clock.wall());
}

// Runs a step that reports a text; running out of memory is "out of memory".
template <typename Step>
auto guarded(Step&& step) -> std::invoke_result_t<Step&&> {
  // The second callable supplies the value returned when the step runs out of memory.
  return or_out_of_memory(std::forward<Step>(step),
                          [] { return std::unexpected(std::string("out of memory")); });
}

// on_trigger_fired without its guard against running out of memory.
std::expected<void, std::string> start_firing_report(
    const runtime::Executor& executor, const std::string& dashboard_url, const std::string& agent_key,
    const std::string& agent_id, const std::string& trigger_id, const std::string& matched_file,
    std::int64_t file_size, const std::string& status) {
  DashboardClientConfig config;
  config.base_url = dashboard_url;
  config.api_key = agent_key;
  config.client_enabled = true;
  // A new client for every firing, built without seams.
  auto client = DashboardClient::create(std::move(config));
  if (!client) return std::unexpected(fmt::format("Failed to create dashboard client: {}", client.error()));
  DashboardClient with_id = std::move(*client).with_agent_id(agent_id);

  TriggerFiringReport report;
  report.matched_file = matched_file;
  report.file_size = file_size;
  report.status = status;
  // Spawned, not awaited: success here means only that the report was started. A delivery failure
  // is logged by report_trigger_firing_task.
  runtime::spawn(executor, report_trigger_firing_task(std::move(with_id), trigger_id, std::move(report)));
  return {};
}

}  // namespace

WatchedTrigger WatchedTrigger::from_trigger_config(const records::TriggerConfig& trigger,
                                                   const Clock& clock) {
  WatchedTrigger watched;
  // A fresh local id on every conversion, so each refresh gives the same dashboard trigger a
  // different id.
  watched.id = uuid::new_v4();
  watched.name = trigger.name;
  watched.watch_path = trigger.watch_path;
  watched.glob_pattern = trigger.glob_pattern;
  watched.exclude_patterns = exclude_patterns_of(trigger.exclude_patterns);
  watched.destination = trigger.destination;
  watched.protocol = trigger.protocol;
  watched.created_at = now_text(clock);
  // The clock is read a second time, so updated_at can differ from created_at if the wall time
  // moves in between.
  watched.updated_at = now_text(clock);
  watched.server_trigger_id = trigger.id;
  watched.host = trigger.host;
  watched.username = trigger.username;
  watched.private_key_path = trigger.private_key_path;
  // Negative values are clamped before the unsigned cast so they cannot wrap: 5 gives 5000 ms, and
  // -2 gives 0.
  watched.debounce_ms = static_cast<std::uint64_t>(std::max(trigger.debounce_seconds, 0)) * 1000;
  watched.port = trigger.port;
  // An exact, case-sensitive match; any other status, such as "Enabled", leaves the trigger
  // disabled.
  watched.enabled = trigger.status == "enabled" || trigger.status == "active";
  return watched;
}

std::vector<WatchedTrigger> convert_server_triggers(const std::vector<records::TriggerConfig>& triggers,
                                                    const Clock& clock) {
  std::vector<WatchedTrigger> converted;
  // One record per input, in the same order.
  converted.reserve(triggers.size());
  for (const auto& trigger : triggers)
    converted.push_back(WatchedTrigger::from_trigger_config(trigger, clock));
  return converted;
}

// The connection is not kept: it closes when this returns.
std::expected<std::shared_ptr<TriggerWatcher>, std::string> TriggerWatcher::create(
    db::Connection /*connection*/) {
  // guarded turns a failed allocation in make_shared into the "out of memory" error.
  return guarded([]() -> std::expected<std::shared_ptr<TriggerWatcher>, std::string> {
    return std::make_shared<TriggerWatcher>();
  });
}

void TriggerWatcher::set_job_callback(TriggerJobCallback callback) {
  TriggerJobCallback previous;
  {
    std::lock_guard lock(job_callback_mutex_);
    previous = std::exchange(job_callback_, std::move(callback));
  }
  // `previous` is released here, outside the lock: its destructor may run
  // whatever the callable owned.
}

void TriggerWatcher::set_firing_callback(TriggerFiringCallback callback) {
  // As in set_job_callback, the replaced callable is destroyed after the lock is released.
  TriggerFiringCallback previous;
  {
    std::lock_guard lock(firing_callback_mutex_);
    previous = std::exchange(firing_callback_, std::move(callback));
  }
}

TriggerJobCallback TriggerWatcher::job_callback() const {
  std::lock_guard lock(job_callback_mutex_);
  // Returns a copy of the handle, so the caller can invoke the callback without holding the lock.
  return job_callback_;
}

TriggerFiringCallback TriggerWatcher::firing_callback() const {
  std::lock_guard lock(firing_callback_mutex_);
  return firing_callback_;
}

void TriggerWatcher::clear_triggers() {
  // Declared before the lock, so it is destroyed after the lock is released and the old records
  // are freed outside it.
  std::vector<WatchedTrigger> previous;
  std::lock_guard lock(triggers_mutex_);
  previous.swap(triggers_);
}

std::expected<void, std::string> TriggerWatcher::add_triggers(std::vector<WatchedTrigger> triggers) {
  return guarded([&]() -> std::expected<void, std::string> {
    // Under guarded, so running out of memory while reserving gives an error rather than an
    // exception.
    std::lock_guard lock(triggers_mutex_);
    // Room first, so a failed allocation leaves the list as it was.
    triggers_.reserve(triggers_.size() + triggers.size());
    std::move(triggers.begin(), triggers.end(), std::back_inserter(triggers_));
    return {};
  });
}

std::vector<WatchedTrigger> TriggerWatcher::triggers() const {
  std::lock_guard lock(triggers_mutex_);
  // A copy taken under the lock: later changes to the registry do not affect it.
  return triggers_;
}

std::expected<void, std::string> create_trigger_job(const std::string& database_path,
                                                    const jobs::ScheduledJob& job) {
  const auto create = [&]() -> std::expected<void, std::string> {
    // Opens a connection of its own on every call; nothing is kept between calls.
    auto connection = db::connect(database_path);
    if (!connection)
      return std::unexpected(fmt::format("Failed to open database: {}", connection.error().display()));
    // A new job has never run: its run times are not taken from the record.
    jobs::ScheduledJob row = job;
    row.last_run_at.reset();
    row.next_run_at.reset();
    if (auto inserted = jobs::insert_job_row(*connection, row); !inserted)
      return std::unexpected(
          db::write_failure_text("Failed to create job", inserted.error(), jobs::kUnflushedJobRow));
    log::info(kServerSyncLogTarget, "Created oneShot job '{}' in database", job.name);
    return {};
  };
  // Running out of memory anywhere in `create` is reported as a job-creation failure.
  return or_out_of_memory(create, [] {
    return std::unexpected(fmt::format("Failed to create job: {}", db::out_of_memory_error().display()));
  });
}

std::expected<void, std::string> on_trigger_fired(const runtime::Executor& executor,
                                                  const std::string& dashboard_url,
                                                  const std::string& agent_key, const std::string& agent_id,
                                                  const std::string& trigger_id,
                                                  const std::string& matched_file, std::int64_t file_size,
                                                  const std::string& status) {
  return guarded([&] {
    return start_firing_report(executor, dashboard_url, agent_key, agent_id, trigger_id, matched_file,
                               file_size, status);
  });
}

runtime::Task<void> report_trigger_firing_task(DashboardClient client, std::string trigger_id,
                                               TriggerFiringReport report) {
  // Awaited inside the spawned task, so only the log records whether the report failed.
  auto reported = co_await client.report_trigger_firing(std::move(trigger_id), std::move(report));
  if (!reported)
    log::warn(kServerSyncLogTarget, "Failed to report trigger firing to server: {}", reported.error());
}

TriggerJobCallback make_trigger_job_callback(std::string database_path) {
  // The path is moved into the callable, which the shared pointer keeps alive for every holder of
  // the callback.
  return std::make_shared<const TriggerJobFn>(
      [database_path = std::move(database_path)](const jobs::ScheduledJob& job) {
        return create_trigger_job(database_path, job);
      });
}

TriggerFiringCallback make_trigger_firing_callback(runtime::Executor executor, std::string dashboard_url,
                                                   std::string agent_key, std::string agent_id) {
  // The trigger name and the job id passed to the callback are ignored; only the id, the file, its
  // size and the status are reported.
  return std::make_shared<const TriggerFiringFn>(
      [executor = std::move(executor), dashboard_url = std::move(dashboard_url),
       agent_key = std::move(agent_key), agent_id = std::move(agent_id)](
          const std::string& trigger_id, const std::string& /*trigger_name*/, const std::string& matched_file,
          std::int64_t file_size, const std::optional<std::string>& /*job_id*/, const std::string& status) {
        return on_trigger_fired(executor, dashboard_url, agent_key, agent_id, trigger_id, matched_file,
                                file_size, status);
      });
}

}  // namespace zyr::dashboard
