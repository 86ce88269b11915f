#pragma once
// The background tasks that `start` launches besides the cron task and the
// heartbeat, each in its place of the start-up order. Each returns the handle
// that graceful shutdown aborts (or, for the receiver, keeps), or no handle
// when the task does not run.
//
// The server sync, the update checks and the agent receiver are not part of
// this build yet: their functions start nothing,
// return no handle and log nothing that would claim they run. Each names the
// work that fills it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/queue.hpp"
#include "dashboard/http.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// The one-shot update check at start-up, never awaited nor aborted.
// Not yet built: the update-check work brings run_startup_update_check.
void spawn_startup_update_check(runtime::Executor executor, std::string app_version,
                                dashboard::HttpClient client);

// The WebSocket job channel of a registered agent (ws_client::start_ws_client,
// with the agent's reconnection pauses and bounds); aborted second at
// shutdown. Always a handle, also when the channel's URL could not be derived.
std::optional<runtime::TaskHandle> spawn_ws_channel(runtime::Executor executor, std::string dashboard_url,
                                                    std::string agent_key,
                                                    std::shared_ptr<core::TransferQueue> queue);

// The agent receiver on `port`; never aborted. Not yet built: the receiver
// work brings TokenRegistry and run_agent_receiver (whose own log lines say
// whether it listens).
std::optional<runtime::TaskHandle> spawn_agent_receiver(runtime::Executor executor, std::uint16_t port,
                                                        bool enabled);

// The server sync of a registered agent; aborted third at shutdown.
// Not yet built: the server-sync work brings run_server_sync.
std::optional<runtime::TaskHandle> spawn_server_sync(runtime::Executor executor, std::string db_path,
                                                     std::string dashboard_url, std::string agent_key,
                                                     std::string agent_id,
                                                     std::shared_ptr<core::TransferQueue> queue);

// The periodic update check every `hours` hours (computed in 64 bits); aborted
// fourth at shutdown. Disabled: logs INFO "Auto-update checks disabled in
// config" and returns no handle. Enabled: not yet built (the update-check work
// brings run_periodic_update_check), so no handle either.
std::optional<runtime::TaskHandle> start_version_check_task(runtime::Executor executor,
                                                            dashboard::HttpClient client,
                                                            std::string app_version, bool enabled,
                                                            std::uint32_t hours);

}  // namespace zyr::cli
