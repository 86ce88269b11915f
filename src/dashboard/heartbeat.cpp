/*
 * Builds and sends the agent's heartbeat. local_host_name reads the host name afresh on each call,
 * and heartbeat_body serialises the four fields with the JSON writer. send_heartbeat wraps that
 * body in a POST carrying the API key and the heartbeat timeout, and turns transport failures and
 * non-2xx answers into error text. run_heartbeat_loop drives send_heartbeat from a fixed-grid
 * interval timer and copies the same HttpClient value into every send. Each failure is only
 * logged, so one bad heartbeat never ends the loop.
 */
#include "dashboard/heartbeat.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zyr::dashboard {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent_cli";

}  // namespace

std::string local_host_name() {
  // HOST_NAME_MAX excludes the terminating NUL; one byte more keeps a name of
  // the full length terminated (POSIX leaves truncation unspecified).
  std::array<char, HOST_NAME_MAX + 2> buffer{};
  // Passing one byte less than the buffer keeps its last byte NUL even when the call fills all of
  // the length it was given. A failing call yields the empty string.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  // strnlen stops at the first NUL and can never run past the buffer, so the name's length never
  // includes padding.
  return text::decode_utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

std::string heartbeat_body(std::string_view agent_id, std::string_view status, std::string_view hostname,
                           std::string_view version) {
  json::Writer writer;
  writer.begin_object();
  writer.key("agentId").string(agent_id);
  writer.key("status").string(status);
  writer.key("hostname").string(hostname);
  writer.key("version").string(version);
  writer.end_object();
  return std::move(writer).take();
}

runtime::Task<std::expected<void, std::string>> send_heartbeat(net::HttpClient client,
                                                               std::string dashboard_url, std::string key,
                                                               std::string agent_id, std::string status,
                                                               std::string version) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = dashboard_url + "/api/agents/heartbeat";
  request.headers.push_back(net::HttpHeader{"X-API-Key", key});
  net::set_json_body(request, heartbeat_body(agent_id, status, local_host_name(), version));
  // A per-request timeout wins over the client's default, because exchange uses
  // request.timeout.value_or(options.timeout).
  request.timeout = kHeartbeatTimeout;

  auto response = co_await client.send(std::move(request));
  // A missing response means the exchange itself failed (resolve, connect, TLS or timeout), so
  // there is no status to report.
  if (!response)
    co_return std::unexpected(fmt::format("Heartbeat request failed: {}", response.error().display()));
  // Any status outside 2xx counts as failure, and the body is never read.
  if (!response->is_success())
    co_return std::unexpected(fmt::format("Heartbeat failed: {}", net::status_text(response->status())));
  log::debug(kLogTarget, "Heartbeat sent: status={}", status);
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> run_heartbeat_loop(std::string dashboard_url, std::string key, std::string agent_id,
                                       std::string version, net::HttpClient client,
                                       std::chrono::nanoseconds period) {
  // The grid starts now; its first point is now too and is only consumed, so
  // the first heartbeat leaves one period after the task began.
  runtime::Interval interval(period, runtime::Interval::FirstTick::Now);
  co_await interval.tick();
  for (;;) {
    co_await interval.tick();
    std::string status = "online";
    // The client and strings are passed by value, so each send owns its copies for as long as it
    // stays suspended.
    auto sent = co_await send_heartbeat(client, dashboard_url, key, agent_id, std::move(status), version);
    // The error is logged and the loop goes back to waiting for the next grid tick; there is no
    // retry.
    if (!sent) log::warn(kLogTarget, "Heartbeat failed: {}", sent.error());
  }
}

}  // namespace zyr::dashboard
