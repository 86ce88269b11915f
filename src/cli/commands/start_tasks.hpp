#pragma once
// The background tasks that `start` launches besides the cron task and the
// heartbeat, each in its place of the start-up order. Each returns the handle
// that graceful shutdown aborts (or, for the receiver, keeps), or no handle
// when the task does not run.
//
// Both update checks fetch the release-information URL of the build, or the
// value of ZYR_RELEASE_INFO_URL when that is set and not empty.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent_receiver/token_registry.hpp"
#include "core/queue.hpp"
#include "net/http.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// Spawns run_startup_update_check: one check at once; the task is never
// awaited nor aborted and ends by itself (or with the runtime).
void spawn_startup_update_check(runtime::Executor executor, std::string app_version, net::HttpClient client);

// The WebSocket job channel of a registered agent (ws_client::start_ws_client,
// with the agent's reconnection pauses and bounds); aborted second at
// shutdown. Always a handle, also when the channel's URL could not be derived.
std::optional<runtime::TaskHandle> spawn_ws_channel(runtime::Executor executor, std::string dashboard_url,
                                                    std::string agent_key,
                                                    std::shared_ptr<core::TransferQueue> queue);

// The agent receiver on `port` with a copy of `registry`; never aborted. Logs
// INFO "Agent receiver started on port {}" in every case: the task's own
// lines say whether it listens (disabled, or the port taken).
runtime::TaskHandle spawn_agent_receiver(runtime::Executor executor, agent_receiver::TokenRegistry registry,
                                         std::uint16_t port, bool enabled);

// The server sync of a registered agent (run_server_sync, every 30 s, or
// every ZYR_SERVER_SYNC_PERIOD_MS_FOR_TESTING ms in the agent's own tests);
// aborted third at shutdown.
std::optional<runtime::TaskHandle> spawn_server_sync(runtime::Executor executor, std::string db_path,
                                                     std::string dashboard_url, std::string agent_key,
                                                     std::string agent_id,
                                                     std::shared_ptr<core::TransferQueue> queue);

// The periodic update check every `hours` hours (saturating instead of
// overflowing), first one period after the spawn; aborted fourth at shutdown.
// Disabled: logs INFO "Auto-update checks disabled in config" and returns no
// handle. An interval of 0 hours runs no periodic check either and logs INFO
// "Periodic update checks disabled: check_interval_hours is 0". Tests replace
// the period with period_for_testing of kUpdateCheckPeriodTestingVariable.
std::optional<runtime::TaskHandle> start_version_check_task(runtime::Executor executor,
                                                            net::HttpClient client, std::string app_version,
                                                            bool enabled, std::uint32_t hours);

}  // namespace zyr::cli
