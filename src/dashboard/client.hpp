#pragma once
// DashboardClient: the agent's client of the dashboard's JSON API.
//
// Every API method first tests the gate (an API key that is not empty and
// `client_enabled`), then sends one request through `send_with_retry` with the
// X-API-Key header, then reads the status and, where the method needs one, the
// response envelope {success, data, error}. Each method returns its result or
// one error text; the texts, and the few DEBUG and WARN lines, are fixed per
// method. The log target of this module is kClientLogTarget.
//
// A client is used by one task at a time and must outlive each call it makes;
// calls keep no state between them, hold no lock and never change the client.
// Copies share the HTTP client handle.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/api_bodies.hpp"
#include "jobs/job_records.hpp"
#include "json/value.hpp"
#include "net/http.hpp"
#include "records/job_config.hpp"
#include "records/trigger_config.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::dashboard {

inline constexpr std::string_view kClientLogTarget = "zyr_agent::dashboard::client";

// Settings, copied into the client when it is built.
struct DashboardClientConfig {
  // Every endpoint path is appended to it as it stands: no slash is added or
  // removed, so a trailing slash gives "//api/..." paths.
  std::string base_url = "http://127.0.0.1:3001";
  // The X-API-Key of every request; absent or empty shuts the gate.
  std::optional<std::string> api_key;
  std::uint64_t request_timeout_secs = 60;  // stored only: the attempt timeout is fixed (30 s)
  std::uint64_t poll_interval_secs = 30;    // stored only: the server sync keeps its own period
  bool client_enabled = false;              // master switch of the API methods
  // Present the client certificate of <configuration folder>/zyr-agent/
  // certificates (client.crt, client.key, ca_chain.crt); the agent's own
  // commands never set it.
  bool use_mtls = false;
  // With use_mtls: enforce the pins of <configuration folder>/zyr-agent/
  // pinning/<host>.json when that file can be read.
  bool use_pinning = true;
};

// What tests replace: the clock whose sleep_for is the pause between sends,
// and the time allowed for one attempt. The defaults are the agent's.
struct DashboardClientSeams {
  std::shared_ptr<const Clock> clock = runtime::system_clock();
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

class DashboardClient final {
 public:
  // Logs INFO "Creating HTTP client without mTLS" and builds the HTTP client
  // (a total timeout of 30 s per request); fails with "Failed to build HTTP
  // client: {}". With use_mtls the client certificate files are read and set
  // on the client's TLS context instead (see create_with_mtls), and the
  // construction fails with the first text that step gives.
  [[nodiscard]] static std::expected<DashboardClient, std::string> create(DashboardClientConfig config,
                                                                          DashboardClientSeams seams = {});

  // Sets (or replaces) the dashboard's id of this agent.
  DashboardClient with_agent_id(std::string agent_id) &&;

  const DashboardClientConfig& config() const { return config_; }
  const std::optional<std::string>& agent_id() const { return agent_id_; }
  // An API key that is present and not empty (a key of spaces counts).
  bool has_api_key() const;
  // has_api_key and client_enabled: the test every API method makes first.
  bool gate_open() const;

  // Sends `request` (a fresh copy per attempt) and returns the first response
  // whose head arrives, whatever its status. A transport failure of attempt 1
  // or 2 logs WARN "Request failed (attempt {}/{}), retrying in {}: {}" and
  // pauses 1 s, then 2 s; the third failure is returned without a log line.
  [[nodiscard]] runtime::Task<std::expected<net::HttpResponse, net::HttpError>> send_with_retry(
      net::HttpRequest request) const;

  // POST {base}/api/agents/jobs; the dashboard's id of the new job.
  [[nodiscard]] runtime::Task<std::expected<std::string, std::string>> create_job(
      jobs::ScheduledJob job) const;
  // POST {base}/api/jobs/{jobId}/runs; the run id.
  [[nodiscard]] runtime::Task<std::expected<std::string, std::string>> create_job_run(
      std::string job_id) const;
  // PATCH {base}/api/jobs/{jobId}/runs/{runId}; callers pass "completed" or "failed".
  [[nodiscard]] runtime::Task<std::expected<void, std::string>> update_job_run(
      std::string job_id, std::string run_id, std::string status, std::optional<std::string> error_message,
      std::optional<std::uint64_t> bytes_transferred) const;
  // GET {base}/api/agents/{agentId}/transfers[?limit=n]; each element as received.
  [[nodiscard]] runtime::Task<std::expected<std::vector<json::Value>, std::string>> list_transfers(
      std::string agent_id, std::optional<std::uint64_t> limit) const;
  // GET {base}/api/jobs/agent/{agentId} with the client's agent id.
  [[nodiscard]] runtime::Task<std::expected<std::vector<records::JobConfig>, std::string>> poll_jobs() const;
  // GET {base}/api/triggers/agent/{agentId}.
  [[nodiscard]] runtime::Task<std::expected<std::vector<records::TriggerConfig>, std::string>> poll_triggers(
      std::string agent_id) const;
  // POST {base}/api/triggers/{triggerId}/firings.
  [[nodiscard]] runtime::Task<std::expected<void, std::string>> report_trigger_firing(
      std::string trigger_id, TriggerFiringReport report) const;

 private:
  DashboardClient(DashboardClientConfig config, DashboardClientSeams seams, net::HttpClient http)
      : config_(std::move(config)), seams_(std::move(seams)), http_(std::move(http)) {}

  // The client-certificate branch of create (client_mtls.cpp): logs INFO
  // "Creating HTTP client with mTLS support" once the files are read; fails
  // with "mTLS requested but failed to load certificate: {}", the texts of
  // crypto::ClientIdentity, "Failed to create SSL connector: {}" or "Failed to
  // build HTTP client with mTLS: {}". A pinning file that cannot be loaded
  // only skips pinning, with an INFO line.
  [[nodiscard]] static std::expected<DashboardClient, std::string> create_with_mtls(
      DashboardClientConfig config, DashboardClientSeams seams);

  // A request to `path` below the base URL, with the API key.
  net::HttpRequest api_request(net::HttpMethod method, std::string_view path) const;

  DashboardClientConfig config_;
  DashboardClientSeams seams_;
  net::HttpClient http_;
  std::optional<std::string> agent_id_;
};

}  // namespace zyr::dashboard
