#pragma once
// The background tasks that `start` launches besides the cron task and the
// heartbeat, each in its place of the start-up order. Each returns the handle
// that graceful shutdown aborts (or, for the receiver, keeps), or no handle
// when the task does not run.
//
// The WebSocket job channel, the server sync and the update checks are not
// part of this build yet: their functions start nothing,
// return no handle and log nothing that would claim they run. Each names the
// work that fills it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent_receiver/token_registry.hpp"
#include "core/queue.hpp"
#include "dashboard/http.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// The one-shot update check at start-up, never awaited nor aborted.
// Not yet built: the update-check work brings run_startup_update_check.
void spawn_startup_update_check(runtime::Executor executor, std::string app_version,
                                dashboard::HttpClient client);

// The WebSocket job channel of a registered agent; aborted second at shutdown.
// Not yet built: the WebSocket channel work brings start_ws_client.
std::optional<runtime::TaskHandle> spawn_ws_channel(runtime::Executor executor, std::string dashboard_url,
                                                    std::string agent_key,
                                                    std::shared_ptr<core::TransferQueue> queue);

// The agent receiver on `port` with a copy of `registry`; never aborted. Logs
// INFO "Agent receiver started on port {}" in every case: the task's own
// lines say whether it listens (disabled, or the port taken).
runtime::TaskHandle spawn_agent_receiver(runtime::Executor executor, agent_receiver::TokenRegistry registry,
                                         std::uint16_t port, bool enabled);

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
