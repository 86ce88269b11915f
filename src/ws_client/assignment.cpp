/*
 * Turns one job-channel text message into work. An acknowledgement is only logged. A job
 * assignment is checked against WsClientState, fetched with fetch_remote_job, registered as a run
 * with create_remote_job_run, converted by one_shot_job, run through jobs::execute_job and
 * reported with report_remote_job_run. The three HTTP helpers share channel_request and send_once,
 * so every exchange carries the API key header and the same timeout on a fresh client. The job id
 * is recorded before the fetch, so an assignment whose fetch fails is still skipped if the same id
 * is sent again while it remains among the last kCapacity ids.
 */
#include "ws_client/assignment.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"
#include "records/connection_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "ws_client/ws_url.hpp"

namespace zyr::ws_client {
namespace {

using net::encode_path_segment;
using net::HttpClient;
using net::HttpMethod;
using net::HttpRequest;
using net::HttpResponse;
using net::status_text;

// One value for every channel request, so the fetch, the run creation and the run report are all
// bounded alike.
constexpr std::chrono::seconds kRequestTimeout{10};

// Builds the part common to all three requests: method, URL, the X-API-Key header and
// kRequestTimeout. A body, when any, is added by the caller afterwards with net::set_json_body.
HttpRequest channel_request(HttpMethod method, std::string url, const std::string& api_key) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"X-API-Key", api_key});
  request.timeout = kRequestTimeout;
  return request;
}

// A client of its own for each request, with the default settings.
runtime::Task<std::expected<HttpResponse, net::HttpError>> send_once(HttpRequest request) {
  // A failure to create the client comes back in the same error type as a failed send, so callers
  // handle both with one check.
  auto client = HttpClient::create();
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await client->send(std::move(request));
}

// job_id is percent-encoded as a single path segment; report_remote_job_run appends the encoded
// run id after this path.
std::string runs_url(std::string_view base, std::string_view job_id) {
  return fmt::format("{}/api/jobs/{}/runs", base, encode_path_segment(job_id));
}

// The value without any member named "password", at any depth: the payload
// of an error text must not carry a credential into the log.
json::Value without_passwords(const json::Value& value) {
  // Objects are rebuilt member by member, and kept members stay in their order. The key match is
  // exact, so a member named "Password" is kept.
  if (const auto* object = value.as_object()) {
    json::Object kept;
    for (const auto& member : *object) {
      if (member.key != "password") kept.push_back({member.key, without_passwords(member.value)});
    }
    return json::Value(std::move(kept));
  }
  // Arrays are walked as well, because an object holding a password may sit inside one.
  if (const auto* array = value.as_array()) {
    json::Array kept;
    kept.reserve(array->size());
    for (const auto& element : *array) kept.push_back(without_passwords(element));
    return json::Value(std::move(kept));
  }
  // Strings, numbers and other scalars come back unchanged.
  return value;
}

// `data.job` when both exist, else `job`, else the whole body.
json::Value job_value(json::Value body) {
  // Example: {"data":{"job":{...}}} yields the inner job. {"data":{}} falls through to a top-level
  // "job". {"id":"x"} is used whole.
  if (const auto* data = body.find("data")) {
    if (const auto* job = data->find("job")) return *job;
  }
  if (const auto* job = body.find("job")) return *job;
  return body;
}

// Walks `path` key by key from `body` and stops with nullptr at the first missing key. The
// returned pointer refers into `body`, so it is valid only while `body` lives.
const std::string* string_at(const json::Value& body, std::initializer_list<std::string_view> path) {
  const json::Value* at = &body;
  for (const auto key : path) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at->as_string();
}

// Clamps an unsigned count to the int32 range. 5 stays 5, while 4000000000 becomes 2147483647
// instead of wrapping to a negative value on the cast.
std::int32_t capped_retries(std::uint32_t retries) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(retries, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

bool WsClientState::contains(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  // A linear scan of at most kCapacity ids, under the lock.
  return std::ranges::find(recent_job_ids_, job_id) != recent_job_ids_.end();
}

void WsClientState::record(std::string job_id) {
  std::lock_guard lock(mutex_);
  // The oldest id is dropped first: with 1000 ids held, the 1001st evicts the one recorded
  // earliest. record does not check for duplicates, so handle_server_message tests contains first.
  if (recent_job_ids_.size() >= kCapacity) recent_job_ids_.pop_front();
  recent_job_ids_.push_back(std::move(job_id));
}

std::size_t WsClientState::size() const {
  std::lock_guard lock(mutex_);
  return recent_job_ids_.size();
}

jobs::ScheduledJob one_shot_job(const RemoteJobDetails& details, time::UtcTime now) {
  jobs::ScheduledJob job;
  // The remote id serves both as the local id and as server_job_id, set further down.
  job.id = details.id;
  job.name = details.name;
  job.schedule = "oneshot";
  job.source = details.source;
  job.destination = details.destination;
  job.protocol = details.protocol;
  job.enabled = true;
  // created_at is the caller's `now`, not any time taken from the remote job.
  job.created_at = time::format_rfc3339_store(now);
  // What the details leave out keeps ScheduledJob's default; bandwidth and
  // encryption always do.
  if (details.max_retries) job.max_retries = capped_retries(*details.max_retries);
  if (details.retry_backoff_ms) job.retry_backoff_ms = *details.retry_backoff_ms;
  job.server_job_id = details.id;
  records::copy_connection_fields(details, job);
  return job;
}

runtime::Task<std::expected<RemoteJobDetails, std::string>> fetch_remote_job(std::string base,
                                                                             std::string job_id,
                                                                             std::string api_key) {
  std::string url = fmt::format("{}/api/jobs/{}", base, encode_path_segment(job_id));
  // `url` is copied into the request rather than moved, because the error text for an unsuccessful
  // status quotes it.
  HttpRequest request = channel_request(HttpMethod::Get, url, api_key);
  auto response = co_await send_once(std::move(request));
  if (!response)
    co_return std::unexpected(fmt::format("HTTP request failed: {}", response.error().display()));
  // An unsuccessful status returns before the body is read.
  if (!response->is_success())
    co_return std::unexpected(fmt::format("HTTP {} from {}", status_text(response->status()), url));
  auto body = co_await response->read_body();
  // A failed body read is reported with the same "parse error" prefix as malformed JSON.
  if (!body) co_return std::unexpected(fmt::format("parse error: {}", body.error().display()));
  auto document = json::parse(*body);
  if (!document) co_return std::unexpected(fmt::format("parse error: {}", document.error().display()));
  json::Value job = job_value(std::move(*document));
  // The redacted payload is rendered before `job` is moved into remote_job_details_from_json,
  // since it is needed only if that conversion fails.
  const std::string payload = json::to_text(without_passwords(job));
  auto details = remote_job_details_from_json(std::move(job));
  if (!details) {
    co_return std::unexpected(
        fmt::format("deserialize job details: {} (payload: {})", details.error().display(), payload));
  }
  co_return std::move(*details);
}

// No failure here stops the assignment. Each error is logged as a warning and yields nullopt, and
// handle_server_message then runs the job without reporting it.
runtime::Task<std::optional<std::string>> create_remote_job_run(std::string base, std::string job_id,
                                                                std::string api_key) {
  HttpRequest request = channel_request(HttpMethod::Post, runs_url(base, job_id), api_key);
  net::set_json_body(request, R"({"status":"running"})");
  auto response = co_await send_once(std::move(request));
  if (!response) {
    log::warn(kLogTarget, "WS client: create job run request failed: {}", response.error().display());
    co_return std::nullopt;
  }
  if (!response->is_success()) {
    log::warn(kLogTarget, "WS client: create job run failed: HTTP {}", status_text(response->status()));
    co_return std::nullopt;
  }
  auto body = co_await response->read_body();
  if (!body) {
    log::warn(kLogTarget, "WS client: failed to parse create-job-run response: {}", body.error().display());
    co_return std::nullopt;
  }
  auto document = json::parse(*body);
  if (!document) {
    log::warn(kLogTarget, "WS client: failed to parse create-job-run response: {}",
              document.error().display());
    co_return std::nullopt;
  }
  // The three paths are tried in order, and the first string found wins. Example:
  // {"data":{"id":"r1"}} yields "r1" because data.run.id is absent.
  for (const auto path : {std::initializer_list<std::string_view>{"data", "run", "id"},
                          std::initializer_list<std::string_view>{"data", "id"},
                          std::initializer_list<std::string_view>{"run", "id"}}) {
    if (const std::string* id = string_at(*document, path)) co_return *id;
  }
  log::warn(kLogTarget, "WS client: no run ID in create-job-run response");
  co_return std::nullopt;
}

runtime::Task<void> report_remote_job_run(std::string dashboard_url, std::string api_key, std::string job_id,
                                          std::string run_id, std::string status,
                                          std::optional<std::string> error_message) {
  // This function takes the dashboard URL rather than a base and derives the base itself with
  // http_base.
  const std::string url =
      fmt::format("{}/{}", runs_url(http_base(dashboard_url), job_id), encode_path_segment(run_id));
  HttpRequest request = channel_request(HttpMethod::Patch, url, api_key);
  json::Writer body;
  body.begin_object().key("status").string(status);
  // With no error message, the body is just {"status":"completed"}.
  if (error_message) body.key("errorMessage").string(*error_message);
  body.end_object();
  net::set_json_body(request, std::move(body).take());
  // Nothing is returned or retried; every outcome ends in a log line.
  auto response = co_await send_once(std::move(request));
  if (!response) {
    log::warn(kLogTarget, "WS client: report job run request failed: {}", response.error().display());
  } else if (!response->is_success()) {
    log::warn(kLogTarget, "WS client: report job run failed: HTTP {}", status_text(response->status()));
  } else {
    log::debug(kLogTarget, "WS client: reported job run {} as {}", run_id, status);
  }
}

runtime::Task<std::expected<void, std::string>> handle_server_message(
    std::string text, std::string dashboard_url, std::string api_key, std::shared_ptr<WsClientState> state,
    std::shared_ptr<core::TransferQueue> queue, jobs::ExecutorOptions executor) {
  auto message = ws_server_message_from_text(text);
  if (!message)
    co_return std::unexpected(fmt::format("invalid WS message: {} ({})", message.error().display(), text));
  // An acknowledgement is logged and ends handling with success.
  if (const auto* ack = std::get_if<ConnectionAckData>(&message->value)) {
    log::info(kLogTarget, "WS client: connection acknowledged (agent_id={})", ack->agent_id);
    co_return std::expected<void, std::string>{};
  }
  // Any message that is not an acknowledgement is handled as a job assignment.
  const std::string job_id = std::get<JobAssignedData>(message->value).job_id;
  // A repeat of one of the last kCapacity assignments is skipped with only a debug line and counts
  // as success.
  if (state->contains(job_id)) {
    log::debug(kLogTarget, "WS client: dedup hit, skipping job_id={}", job_id);
    co_return std::expected<void, std::string>{};
  }
  log::info(kLogTarget, "WS client: received job:assigned for job_id={}", job_id);
  state->record(job_id);

  const std::string base = http_base(dashboard_url);
  auto details = co_await fetch_remote_job(base, job_id, api_key);
  // A fetch error is the only failure returned for an assignment: nothing runs and no run is
  // created.
  if (!details) co_return std::unexpected(std::move(details.error()));
  log::info(kLogTarget, "WS client: executing job '{}' ({})", details->name, job_id);
  // The run and its later report use the id from the fetched details, not the message's job_id.
  auto run_id = co_await create_remote_job_run(base, details->id, api_key);

  // The executor's clock dates the job, so a test clock controls created_at.
  jobs::ScheduledJob job = one_shot_job(*details, executor.clock->wall());
  // The job runs whether or not a run id was obtained.
  auto outcome = co_await jobs::execute_job(queue, std::move(job), std::nullopt, std::move(executor));
  std::string status = "completed";
  std::optional<std::string> error_message;
  if (outcome) {
    log::info(kLogTarget, "WS client: job '{}' completed (transfer_id={})", details->name, *outcome);
  } else {
    log::error(kLogTarget, "WS client: job '{}' failed: {}", details->name, outcome.error());
    status = "failed";
    error_message = outcome.error();
  }
  // Without a run id there is nothing to PATCH, so the outcome is recorded only in the log.
  if (run_id) {
    co_await report_remote_job_run(dashboard_url, api_key, details->id, *run_id, std::move(status),
                                   std::move(error_message));
  }
  // A job that ran and failed still returns success; its failure already went to the log and, when
  // possible, to the report.
  co_return std::expected<void, std::string>{};
}

}  // namespace zyr::ws_client
