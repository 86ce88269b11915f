#pragma once
// The WebSocket job channel of a registered agent: one task that keeps a
// WebSocket open to the dashboard and runs each job assigned on it (see
// assignment.hpp). It sends no message of its own and reports only through
// the log (target zyr_agent::ws_client, every text beginning "WS client: ").
//
// Reconnection: a connection that completed its upgrade and then ended, for
// whatever reason, is followed by a new attempt at once; a failed attempt by
// a pause of 1000 ms, doubled after each further failure up to 30000 ms. The
// task ends by itself when it finds the queue's shutdown flag set before an
// attempt or between two messages; otherwise it runs until aborted, which
// ends it at whatever it waits for (an assignment then logs no outcome and
// sends no report).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/queue.hpp"
#include "jobs/executor.hpp"
#include "util/clock.hpp"
#include "util/runtime/runtime.hpp"
#include "ws_client/assignment.hpp"

namespace zyr::ws_client {

inline constexpr std::uint64_t kFirstBackoffMs = 1000;
inline constexpr std::uint64_t kMaxBackoffMs = 30000;

// The channel's seams, with the agent's values as defaults.
struct WsChannelOptions {
  // Its sleep_for is the pause after a failed attempt.
  std::shared_ptr<const Clock> clock = runtime::system_clock();
  // Name resolution, TCP connection, TLS handshake and upgrade of one attempt
  // together: a server that accepts TCP and never answers the upgrade fails
  // the attempt instead of holding the channel for the life of the agent.
  std::chrono::nanoseconds connect_bound = std::chrono::seconds(30);
  // The largest message accepted; a longer one is a read error.
  std::size_t max_message_bytes = 1024 * 1024;
  // Sees each attempt's connected socket after its options were set.
  std::function<void(int native_socket)> on_socket_for_testing;
  // Handed to execute_job for each assigned job.
  jobs::ExecutorOptions executor;
};

// One connection: "WS client: connecting to {}", the upgrade, then the listen
// loop. Errors, all before the upgrade completed: "invalid WS URL: {}",
// "failed to build WS request: {}" (no connection is made), "connect failed:
// {}". Every end after the upgrade is a normal end.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> connect_and_listen(
    std::string ws_url, std::string dashboard_url, std::string api_key, std::shared_ptr<WsClientState> state,
    std::shared_ptr<core::TransferQueue> queue, WsChannelOptions options);

// The task body: attempts until the queue's shutdown flag is seen.
runtime::Task<void> run_reconnect_loop(std::string ws_url, std::string dashboard_url, std::string api_key,
                                       std::shared_ptr<WsClientState> state,
                                       std::shared_ptr<core::TransferQueue> queue, WsChannelOptions options);

// Derives the WebSocket URL (build_ws_url), creates the channel's state and
// spawns run_reconnect_loop; returns its handle at once. When the URL cannot
// be derived it logs WARN "WS client: failed to build WebSocket URL: {}" and
// returns the handle of a task that has ended. Never fails.
runtime::TaskHandle start_ws_client(runtime::Executor executor, std::string dashboard_url,
                                    std::string api_key, std::shared_ptr<core::TransferQueue> queue,
                                    WsChannelOptions options = {});

}  // namespace zyr::ws_client
