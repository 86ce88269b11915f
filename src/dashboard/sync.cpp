/*
 * Runs the agent's periodic server sync. Before the loop, start_registry makes the trigger
 * registry once, and that registry is kept for the task's life. Each cycle then builds a fresh
 * dashboard client, refreshes the registry's triggers, polls the assigned jobs, hands them to
 * import_server_jobs on the blocking pool, and awaits run_one_shot for each newly inserted
 * one-shot job in turn. imported_job is the one conversion from a dashboard JobConfig to the
 * stored ScheduledJob. Apart from shutdown, every failure is logged and the loop moves on to the
 * next tick.
 */
#include "dashboard/sync.hpp"

#include <optional>
#include <utility>

#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "records/connection_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zyr::dashboard {
namespace {

// Replaces the registry's records with the dashboard's answer; a failed poll
// leaves them as they are.
runtime::Task<void> refresh_triggers(const DashboardClient& client, TriggerWatcher& registry,
                                     const std::string& agent_id, const Clock& clock) {
  // A failed poll is logged only at debug level, and the registry keeps the previous cycle's
  // triggers.
  auto polled = co_await client.poll_triggers(agent_id);
  if (!polled) {
    log::debug(kServerSyncLogTarget, "Failed to poll triggers: {}", polled.error());
    co_return;
  }
  // Taken before `converted` is moved away; convert_server_triggers yields one record per polled
  // trigger, so the same count holds for the added list.
  const std::size_t count = polled->size();
  log::info(kServerSyncLogTarget, "Synced {} triggers from server", count);
  std::vector<WatchedTrigger> converted = convert_server_triggers(*polled, clock);
  // Cleared before adding: a failed add leaves the registry empty until a later cycle adds
  // successfully, and a dashboard answer with no triggers removes them all.
  registry.clear_triggers();
  if (converted.empty()) co_return;
  if (auto added = registry.add_triggers(std::move(converted)); !added) {
    log::warn(kServerSyncLogTarget, "Failed to add triggers to watcher: {}", added.error());
    co_return;
  }
  log::info(kServerSyncLogTarget, "File watcher updated with {} triggers", count);
}

// Runs one newly imported one-shot job on a queue of its own and reports the
// outcome on the run that the dashboard gave, if it gave one.
runtime::Task<void> run_one_shot(const DashboardClient& client, const ServerSyncOptions& options,
                                 jobs::ScheduledJob job) {
  log::info(kServerSyncLogTarget, "Server sync: executing oneShot job '{}'", job.name);
  // Falls back to an empty id when the job carries no server_job_id.
  const std::string server_id = job.server_job_id.value_or(std::string());
  auto create_run = client.create_job_run(server_id);
  auto created = co_await std::move(create_run);
  // Without a run there is nothing to report on; the job runs all the same.
  const std::optional<std::string> run_id = created ? std::optional<std::string>(*created) : std::nullopt;

  // Copied before `job` is moved into the runner, for the log lines that follow.
  const std::string name = job.name;
  // Each one-shot job gets a new transfer queue, not the `queue` the sync task was given.
  auto execution = options.run_one_shot(core::new_transfer_queue(), std::move(job));
  const jobs::JobResult result = co_await std::move(execution);
  if (result) {
    log::info(kServerSyncLogTarget, "Server sync: oneShot job '{}' completed: {}", name, *result);
    if (!run_id) co_return;
    auto report = client.update_job_run(server_id, *run_id, "completed", std::nullopt, std::nullopt);
    if (auto reported = co_await std::move(report); !reported)
      log::warn(kServerSyncLogTarget, "Server sync: failed to report job completion: {}", reported.error());
  } else {
    log::error(kServerSyncLogTarget, "Server sync: oneShot job '{}' failed: {}", name, result.error());
    if (!run_id) co_return;
    auto report = client.update_job_run(server_id, *run_id, "failed", result.error(), std::nullopt);
    if (auto reported = co_await std::move(report); !reported)
      log::warn(kServerSyncLogTarget, "Server sync: failed to report job failure: {}", reported.error());
  }
}

// The registry with both callbacks, or none when the database does not open:
// the choice holds for the task's whole life.
std::shared_ptr<TriggerWatcher> start_registry(const runtime::Executor& executor,
                                               const std::string& database_path,
                                               const std::string& dashboard_url, const std::string& agent_key,
                                               const std::string& agent_id,
                                               const ServerSyncOptions& options) {
  // TriggerWatcher::create does not keep this connection, so opening it here only decides whether
  // a registry is made at all.
  auto connection = db::connect(database_path);
  if (!connection) {
    log::error(kServerSyncLogTarget, "Failed to open database for trigger watcher: {}",
               connection.error().display());
    return nullptr;
  }
  auto created = TriggerWatcher::create(std::move(*connection));
  if (!created) {
    log::error(kServerSyncLogTarget, "Failed to initialize file watcher: {}", created.error());
    return nullptr;
  }
  log::info(kServerSyncLogTarget, "File watcher started");
  std::shared_ptr<TriggerWatcher> registry = std::move(*created);
  registry->set_job_callback(make_trigger_job_callback(database_path));
  // Each firing report builds its own client from these copied credentials and is spawned on
  // `executor`, the sync task's executor.
  registry->set_firing_callback(make_trigger_firing_callback(executor, dashboard_url, agent_key, agent_id));
  log::info(kServerSyncLogTarget, "Trigger watcher callbacks registered");
  // The shared_ptr converts to the weak_ptr the test hook takes, so the hook cannot keep the
  // registry alive.
  if (options.registry_created_for_testing) options.registry_created_for_testing(registry);
  return registry;
}

}  // namespace

jobs::ScheduledJob imported_job(const records::JobConfig& config, const Clock& clock) {
  jobs::ScheduledJob job;
  // A new local id on every call; two conversions of the same config give different ids.
  job.id = uuid::new_v4();
  job.name = config.name;
  // The dashboard's schedule text is dropped for one-shot jobs.
  job.schedule = config.one_shot ? "oneshot" : config.schedule;
  job.source = config.source;
  job.destination = config.destination;
  job.protocol = config.protocol;
  job.enabled = config.enabled;
  job.created_at = time::format_rfc3339_store(clock.wall());
  job.server_job_id = config.id;
  records::copy_connection_fields(config, job);
  // Retries, backoff, bandwidth and encryption keep ScheduledJob's defaults:
  // the dashboard's own settings for them are not used.
  return job;
}

std::expected<ImportResult, std::string> import_server_jobs(std::string database_path,
                                                            std::vector<records::JobConfig> server_jobs,
                                                            const Clock& clock) {
  // Each call opens a connection of its own, because it runs as a blocking task apart from the
  // sync coroutine.
  auto connection = db::connect(database_path);
  if (!connection) return std::unexpected(connection.error().display());
  ImportResult result;
  for (const records::JobConfig& config : server_jobs) {
    jobs::ScheduledJob job = imported_job(config, clock);
    // Three outcomes: an error (skip this job), false (already stored), true (inserted).
    auto imported = jobs::import_job_if_new(*connection, job);
    if (!imported) {
      log::warn(kServerSyncLogTarget, "Server sync: failed to import job: {}", imported.error());
      continue;
    }
    // Known already (also from earlier in this same list): never updated.
    if (!*imported) continue;
    log::info(kServerSyncLogTarget, "Server sync: imported job '{}' (server_id={})", config.name, config.id);
    ++result.inserted;
    // One-shot jobs are queued for running whether or not they are enabled.
    if (config.one_shot) result.one_shot_jobs.push_back(std::move(job));
  }
  return result;
}

runtime::Task<void> run_server_sync(std::string database_path, std::string dashboard_url,
                                    std::string agent_key, std::string agent_id,
                                    std::shared_ptr<core::TransferQueue> queue, ServerSyncOptions options) {
  // The first point of the grid is now and is only taken: the first cycle
  // comes one period after the start.
  runtime::Interval interval(options.period, runtime::Interval::FirstTick::Now, options.clock);
  // Consumes the immediate tick so that the loop's first await waits a full period.
  co_await interval.tick();

  // Captured for the firing callback, which spawns its report tasks here.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  const std::shared_ptr<TriggerWatcher> registry =
      start_registry(executor, database_path, dashboard_url, agent_key, agent_id, options);

  DashboardClientConfig config;
  config.base_url = dashboard_url;
  config.api_key = agent_key;
  config.client_enabled = true;
  // Fixed at 30 whatever options.period is.
  config.poll_interval_secs = 30;

  for (;;) {
    co_await interval.tick();
    // Checked only after a tick, so a shutdown can wait up to one period before the loop notices
    // it.
    if (queue->is_shutting_down()) {
      log::info(kServerSyncLogTarget, "Shutdown in progress, stopping server sync loop");
      co_return;
    }
    // A new client every cycle: nothing of one cycle's connections is kept.
    auto made = DashboardClient::create(config, options.client_seams);
    if (!made) {
      log::warn(kServerSyncLogTarget, "Server sync: failed to create client: {}", made.error());
      continue;
    }
    // with_agent_id consumes the created client, so `made` is not used after this.
    const DashboardClient client = std::move(*made).with_agent_id(agent_id);

    // Triggers are refreshed before the job poll, so a failed job poll does not stop them.
    if (registry) co_await refresh_triggers(client, *registry, agent_id, *options.clock);

    auto polled = co_await client.poll_jobs();
    if (!polled) {
      log::debug(kServerSyncLogTarget, "Server sync poll failed: {}", polled.error());
      continue;
    }
    // No jobs means no database open in this cycle.
    if (polled->empty()) continue;

    // The lambda owns everything it uses: a copy of the path, the moved job list and a copy of the
    // clock's shared_ptr, so it stays valid while it runs on another thread.
    auto import = [path = database_path, list = std::move(*polled), clock = options.clock]() mutable {
      return import_server_jobs(std::move(path), std::move(list), *clock);
    };
    // Two layers of failure: spawn_blocking's own error, then the import's failure to open the
    // database.
    auto imported = co_await runtime::spawn_blocking(std::move(import));
    if (!imported) {
      log::warn(kServerSyncLogTarget, "Server sync: blocking task error: {}", imported.error().display());
      continue;
    }
    if (!*imported) {
      log::warn(kServerSyncLogTarget, "Server sync: DB error: {}", imported->error());
      continue;
    }
    if ((*imported)->inserted > 0)
      log::info(kServerSyncLogTarget, "Server sync: imported {} new job(s)", (*imported)->inserted);
    // Awaited one after another inside the cycle, so the next tick is not awaited until every
    // one-shot job and its report have finished.
    for (jobs::ScheduledJob& job : (*imported)->one_shot_jobs)
      co_await run_one_shot(client, options, std::move(job));
  }
}

}  // namespace zyr::dashboard
