/*
 * Builds each background task's coroutine with its arguments and spawns it on the given executor;
 * `start` calls these in its start-up order. Each function takes its strings, HTTP client and
 * queue pointer by value, so the spawned task owns what it was given. Periods and the
 * release-information URL are read from the process environment at the moment of the call.
 */
#include "cli/commands/start_tasks.hpp"

#include <utility>

#include "agent_receiver/receiver.hpp"
#include "cli/commands/start_settings.hpp"
#include "cli/log_target.hpp"
#include "dashboard/release_info.hpp"
#include "dashboard/sync.hpp"
#include "dashboard/update.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "ws_client/channel.hpp"

namespace zyr::cli {
namespace {

// Reads the variable anew on each call, so the start-up check and the periodic check each resolve
// the URL when they are spawned.
std::string release_info_url() {
  return dashboard::release_info_url(paths::process_env(dashboard::kReleaseInfoUrlVariable));
}

}  // namespace

void spawn_startup_update_check(runtime::Executor executor, std::string app_version, net::HttpClient client) {
  auto check =
      dashboard::run_startup_update_check(std::move(app_version), std::move(client), release_info_url());
  // The returned handle is dropped, which is why this task is never awaited or aborted here.
  runtime::spawn(executor, std::move(check));
}

std::optional<runtime::TaskHandle> spawn_ws_channel(runtime::Executor executor, std::string dashboard_url,
                                                    std::string agent_key,
                                                    std::shared_ptr<core::TransferQueue> queue) {
  return ws_client::start_ws_client(std::move(executor), std::move(dashboard_url), std::move(agent_key),
                                    std::move(queue));
}

runtime::TaskHandle spawn_agent_receiver(runtime::Executor executor, agent_receiver::TokenRegistry registry,
                                         std::uint16_t port, bool enabled) {
  auto handle =
      runtime::spawn(executor, agent_receiver::run_agent_receiver(std::move(registry), port, enabled));
  // Logged right after the spawn, whatever `enabled` is, and before the task has tried to listen.
  log::info(kCliLogTarget, "Agent receiver started on port {}", port);
  return handle;
}

std::optional<runtime::TaskHandle> spawn_server_sync(runtime::Executor executor, std::string db_path,
                                                     std::string dashboard_url, std::string agent_key,
                                                     std::string agent_id,
                                                     std::shared_ptr<core::TransferQueue> queue) {
  dashboard::ServerSyncOptions options;
  // A valid test override replaces kServerSyncPeriod; otherwise the normal period is used.
  options.period = period_for_testing(paths::process_env(kServerSyncPeriodTestingVariable))
                       .value_or(dashboard::kServerSyncPeriod);
  auto sync = dashboard::run_server_sync(std::move(db_path), std::move(dashboard_url), std::move(agent_key),
                                         std::move(agent_id), std::move(queue), std::move(options));
  return runtime::spawn(std::move(executor), std::move(sync));
}

std::optional<runtime::TaskHandle> start_version_check_task(runtime::Executor executor,
                                                            net::HttpClient client, std::string app_version,
                                                            bool enabled, std::uint32_t hours) {
  if (!enabled) {
    log::info(kCliLogTarget, "Auto-update checks disabled in config");
    return std::nullopt;
  }
  // A timer cannot tick with no period, and nothing in the configuration
  // refuses 0.
  if (hours == 0) {
    log::info(kCliLogTarget, "Periodic update checks disabled: check_interval_hours is 0");
    return std::nullopt;
  }
  // Widened to 64 bits before multiplying, so no 32-bit overflow occurs. For example, 24 hours
  // gives 86400 s, while 4294967295 hours gives about 1.5e13 s, which is above the roughly 9.2e9 s
  // limit and saturates.
  std::chrono::nanoseconds period = saturating_seconds(std::uint64_t{hours} * 3600);
  // A valid test period replaces the hourly period entirely, even when it is far shorter.
  if (const auto testing = period_for_testing(paths::process_env(kUpdateCheckPeriodTestingVariable)))
    period = *testing;
  auto loop = dashboard::run_periodic_update_check(std::move(client), std::move(app_version), period,
                                                   release_info_url());
  return runtime::spawn(executor, std::move(loop));
}

}  // namespace zyr::cli
