#pragma once
// The heartbeat: the running, registered agent tells the dashboard that it is
// alive. One request is POST <dashboard URL>/api/agents/heartbeat (the URL
// used as given: no slash added or removed) with the agent key in X-API-Key,
// the JSON body {"agentId", "status", "hostname", "version"} and a 10-second
// limit for the whole exchange; only the status of the answer is read and
// nothing is retried. Log target zyr_agent_cli.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::dashboard {

// The period of the heartbeat loop.
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
// The limit of one heartbeat request, from name resolution to the last byte.
inline constexpr std::chrono::seconds kHeartbeatTimeout{10};

// The machine's host name as the operating system reports it, with bytes that
// are not UTF-8 replaced by U+FFFD; the empty text when it cannot be read.
// Read afresh on every call: the host may be renamed while the agent runs.
std::string local_host_name();

// {"agentId":…,"status":…,"hostname":…,"version":…}, compact.
std::string heartbeat_body(std::string_view agent_id, std::string_view status, std::string_view hostname,
                           std::string_view version);

// Sends one heartbeat with `status` ("online" or "offline"). A 2xx answer logs
// DEBUG "Heartbeat sent: status={}" and succeeds. Errors: "Heartbeat request
// failed: {}" (the HTTP client's text: no connection, timeout, TLS …) and
// "Heartbeat failed: {}" (any other status, as code and reason phrase).
// Suspends; an abort drops the request.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> send_heartbeat(
    net::HttpClient client, std::string dashboard_url, std::string key, std::string agent_id,
    std::string status, std::string version);

// The heartbeat task body: a timer on the fixed grid start + k × period whose
// first tick (at once) sends nothing; at every later tick one "online"
// heartbeat, whose failure logs WARN "Heartbeat failed: {}" with the error
// text. The time a heartbeat takes does not push the next tick back. Never
// returns: it ends when aborted. `period` is kHeartbeatPeriod outside tests.
runtime::Task<void> run_heartbeat_loop(std::string dashboard_url, std::string key, std::string agent_id,
                                       std::string version, net::HttpClient client,
                                       std::chrono::nanoseconds period = kHeartbeatPeriod);

}  // namespace zyr::dashboard
