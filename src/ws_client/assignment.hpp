#pragma once
// What the job channel does with one text message: a connection
// acknowledgement is logged; a job assignment is checked against the ids
// seen recently, fetched over HTTP(S), recorded as a run on the dashboard,
// run once by the executor on the agent's shared queue, and reported. Log
// target zyr_agent::ws_client.
//
// Each of the three requests uses a client of its own with default settings
// (system roots, no client certificate), one attempt, 10 s for the whole
// exchange, no redirects; every id placed in a path is percent-encoded as one
// segment, so an id such as "../agents/x" cannot reach another endpoint with
// the agent's key.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/queue.hpp"
#include "jobs/executor.hpp"
#include "jobs/job_records.hpp"
#include "util/runtime/runtime.hpp"
#include "ws_client/messages.hpp"

namespace zyr::ws_client {

inline constexpr std::string_view kLogTarget = "zyr_agent::ws_client";

// The channel's state for the life of its task: the ids of the most recent
// assignments, oldest first, at most kCapacity. Its lock is taken only for
// the in-memory work of one call, never across a suspension.
class WsClientState final {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // An entry equal to `job_id` byte for byte.
  bool contains(std::string_view job_id) const;
  // Appends `job_id`, dropping the oldest entry when the ring is full.
  void record(std::string job_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> recent_job_ids_;
};

// The one-shot job that an assignment runs: schedule "oneshot", enabled, no
// hooks, 3 retries and 1000 ms unless the job says otherwise (a retry count
// beyond the executor's range is capped), `created_at` from `now`.
jobs::ScheduledJob one_shot_job(const RemoteJobDetails& details, time::UtcTime now);

// GET {base}/api/jobs/{jobId}; the job is `data.job`, else `job`, else the
// whole body. Errors: "HTTP request failed: {}", "HTTP {} from {}",
// "parse error: {}", "deserialize job details: {} (payload: {})" (the
// payload without any member named "password").
[[nodiscard]] runtime::Task<std::expected<RemoteJobDetails, std::string>> fetch_remote_job(
    std::string base, std::string job_id, std::string api_key);

// POST {base}/api/jobs/{jobId}/runs with {"status":"running"}: the run id
// (`data.run.id`, else `data.id`, else `run.id`), or absent after a WARN line.
runtime::Task<std::optional<std::string>> create_remote_job_run(std::string base, std::string job_id,
                                                                std::string api_key);

// PATCH {base}/api/jobs/{jobId}/runs/{runId} with `status` and, when given,
// `errorMessage`; the outcome is only logged.
runtime::Task<void> report_remote_job_run(std::string dashboard_url, std::string api_key, std::string job_id,
                                          std::string run_id, std::string status,
                                          std::optional<std::string> error_message);

// Handles one text message to its end (an assigned job has run and been
// reported). The error, for the listen loop's WARN line, is "invalid WS
// message: {} ({})" or the fetch's error; a job that runs and fails is ok.
// `executor` is handed to execute_job; its clock also dates the job.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> handle_server_message(
    std::string text, std::string dashboard_url, std::string api_key, std::shared_ptr<WsClientState> state,
    std::shared_ptr<core::TransferQueue> queue, jobs::ExecutorOptions executor = {});

}  // namespace zyr::ws_client
