// The API methods of DashboardClient: one request each, with its fixed texts.

#include "dashboard/client.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace zyr::dashboard {
namespace {

using runtime::Task;

// Returned only by the two create methods when the gate is shut. The other methods return an empty
// success instead.
constexpr std::string_view kNotRegistered = "Dashboard not registered";

// What one API request came to, before a method gives it its own texts.
struct Outcome {
  enum class Kind {
    SendFailed,    // three sends failed: `text` is the last HTTP client error
    Unauthorized,  // status 401: `text` is its status text
    BadStatus,     // another status outside 200-299: `text` is its status text
    ParseFailed,   // `text` is the whole "Failed to parse response: {}" message
    NotSuccess,    // `text` is the envelope's error, or "Unknown error"
    Success,       // `data` is the payload when the body was read
  };
  // A default Outcome is Success with null data, which is what call returns when the body is not
  // read.
  Kind kind = Kind::Success;
  std::string text;
  json::Value data;
};

Outcome outcome_of(Outcome::Kind kind, std::string text) {
  Outcome outcome;
  outcome.kind = kind;
  outcome.text = std::move(text);
  return outcome;
}

// Sends `request` through the retry step, then reads the status and, when
// `read_body`, the whole body as an envelope. `client` outlives the call.
Task<Outcome> call(const DashboardClient& client, net::HttpRequest request, bool read_body) {
  // send_with_retry has already retried transport failures, so SendFailed means all three attempts
  // failed.
  auto response = co_await client.send_with_retry(std::move(request));
  if (!response) co_return outcome_of(Outcome::Kind::SendFailed, response.error().display());
  // 401 is split out before the general status test so the listing methods can warn about an
  // invalid key.
  if (response->status() == 401) co_return outcome_of(Outcome::Kind::Unauthorized, net::status_text(401));
  if (!response->is_success())
    co_return outcome_of(Outcome::Kind::BadStatus, net::status_text(response->status()));
  // Methods that skip the body get Success at once. A malformed or unsuccessful envelope can never
  // fail them.
  if (!read_body) co_return Outcome{};
  auto body = co_await response->read_body();
  if (!body) {
    // A body that cannot be read gets the same prefix as malformed JSON, so callers see one
    // ParseFailed kind for both.
    co_return outcome_of(Outcome::Kind::ParseFailed,
                         fmt::format("Failed to parse response: {}", body.error().display()));
  }
  auto data = read_envelope(*body);
  if (!data) {
    // NotJson becomes ParseFailed with display's prefixed text. NotSuccess carries the bare error
    // text.
    const bool not_json = data.error().kind == EnvelopeFailure::Kind::NotJson;
    co_return outcome_of(not_json ? Outcome::Kind::ParseFailed : Outcome::Kind::NotSuccess,
                         data.error().display());
  }
  Outcome success;
  success.data = std::move(*data);
  co_return success;
}

// The id a create request answered with at `object`.id. A failure reads
// "Failed to {action}: {text}", except a parse failure, whose text stands whole.
std::expected<std::string, std::string> created_id(const Outcome& outcome, std::string_view action,
                                                   std::string_view object) {
  switch (outcome.kind) {
    case Outcome::Kind::SendFailed:
    case Outcome::Kind::Unauthorized:
    case Outcome::Kind::BadStatus:
    case Outcome::Kind::NotSuccess:
      // Example: NotSuccess with "Unknown error" and action "create job" gives "Failed to create
      // job: Unknown error".
      return std::unexpected(fmt::format("Failed to {}: {}", action, outcome.text));
    case Outcome::Kind::ParseFailed:
      return std::unexpected(outcome.text);
    case Outcome::Kind::Success:
      break;
  }
  // With object "job" this reads data.job.id. An id that is present but not a string counts as
  // missing.
  const json::Value* id = member_path(outcome.data, {object, "id"});
  if (id == nullptr || id->as_string() == nullptr)
    return std::unexpected(fmt::format("Missing {}.id in response", object));
  return *id->as_string();
}

// The array at `member` of a listing's payload; nullptr, read as an empty list,
// when it is missing or when the dashboard refused the request (401 or another
// failing status, logged as a warning). The pointer is into `outcome`.
std::expected<const json::Array*, std::string> listed(const Outcome& outcome, std::string_view action,
                                                      std::string_view member) {
  // Unlike created_id, 401 and other bad statuses only warn and return nullptr, which the callers
  // turn into an empty list.
  switch (outcome.kind) {
    case Outcome::Kind::SendFailed:
    case Outcome::Kind::NotSuccess:
      return std::unexpected(fmt::format("Failed to {}: {}", action, outcome.text));
    case Outcome::Kind::Unauthorized:
      log::warn(kClientLogTarget, "Unauthorized to {} - invalid API key", action);
      return nullptr;
    case Outcome::Kind::BadStatus:
      log::warn(kClientLogTarget, "Failed to {}: {}", action, outcome.text);
      return nullptr;
    case Outcome::Kind::ParseFailed:
      return std::unexpected(outcome.text);
    case Outcome::Kind::Success:
      break;
  }
  const json::Value* array = outcome.data.find(member);
  // A member that is present but is not an array also gives nullptr, so it too reads as an empty
  // list.
  return array != nullptr ? array->as_array() : nullptr;
}

std::string ids_path(std::string_view prefix, std::string_view id, std::string_view suffix = {}) {
  // Only the id goes through encode_path_segment; the prefix and suffix are used as given.
  return fmt::format("{}{}{}", prefix, net::encode_path_segment(id), suffix);
}

}  // namespace

Task<std::expected<std::string, std::string>> DashboardClient::create_job(jobs::ScheduledJob job) const {
  // A shut gate fails at once, before any log line or request.
  if (!gate_open()) co_return std::unexpected(std::string(kNotRegistered));
  log::debug(kClientLogTarget, "Creating job '{}' on dashboard", job.name);
  net::HttpRequest request = api_request(net::HttpMethod::Post, "/api/agents/jobs");
  net::set_json_body(request, create_job_body(job));
  // The body is read because the new id is in the envelope's payload.
  const Outcome outcome = co_await call(*this, std::move(request), true);
  auto id = created_id(outcome, "create job", "job");
  if (id) log::debug(kClientLogTarget, "Job created on dashboard: {}", *id);
  co_return id;
}

Task<std::expected<std::string, std::string>> DashboardClient::create_job_run(std::string job_id) const {
  if (!gate_open()) co_return std::unexpected(std::string(kNotRegistered));
  log::debug(kClientLogTarget, "Creating job run for job: {}", job_id);
  net::HttpRequest request = api_request(net::HttpMethod::Post, ids_path("/api/jobs/", job_id, "/runs"));
  const Outcome outcome = co_await call(*this, std::move(request), true);
  auto id = created_id(outcome, "create job run", "run");
  if (id) log::debug(kClientLogTarget, "Job run created: {}", *id);
  co_return id;
}

Task<std::expected<void, std::string>> DashboardClient::update_job_run(
    std::string job_id, std::string run_id, std::string status, std::optional<std::string> error_message,
    std::optional<std::uint64_t> bytes_transferred) const {
  // A shut gate counts as success here, so run updates are skipped without any sign while the
  // client is disabled.
  if (!gate_open()) co_return std::expected<void, std::string>{};
  net::HttpRequest request = api_request(net::HttpMethod::Patch,
                                         fmt::format("/api/jobs/{}/runs/{}", net::encode_path_segment(job_id),
                                                     net::encode_path_segment(run_id)));
  net::set_json_body(request, update_job_run_body(status, error_message, bytes_transferred));
  log::debug(kClientLogTarget, "Updating job run {}: {}", run_id, status);
  // The body is not read: any 2xx status counts as a finished update.
  Outcome outcome = co_await call(*this, std::move(request), false);
  switch (outcome.kind) {
    case Outcome::Kind::SendFailed:
      co_return std::unexpected(fmt::format("Failed to update job run: {}", outcome.text));
    // Both are logged with the run id and also returned as errors.
    case Outcome::Kind::Unauthorized:
    case Outcome::Kind::BadStatus:
      log::warn(kClientLogTarget, "Failed to update job run {}: {}", run_id, outcome.text);
      co_return std::unexpected(fmt::format("Failed to update job run: {}", outcome.text));
    case Outcome::Kind::ParseFailed:
    // With read_body false, call returns Success before it could produce these two kinds, so they
    // only complete the switch.
    case Outcome::Kind::NotSuccess:
    case Outcome::Kind::Success:
      break;
  }
  log::debug(kClientLogTarget, "Job run updated: {}", run_id);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<std::vector<json::Value>, std::string>> DashboardClient::list_transfers(
    std::string agent_id, std::optional<std::uint64_t> limit) const {
  // A shut gate gives an empty list, not an error.
  if (!gate_open()) co_return std::vector<json::Value>{};
  std::string path = ids_path("/api/agents/", agent_id, "/transfers");
  // The limit is appended as is after the encoded id. Example: limit 20 for agent "a1" gives
  // "/api/agents/a1/transfers?limit=20".
  if (limit) path += fmt::format("?limit={}", *limit);
  net::HttpRequest request = api_request(net::HttpMethod::Get, path);
  log::debug(kClientLogTarget, "Fetching transfers from dashboard: {}", request.url);
  const Outcome outcome = co_await call(*this, std::move(request), true);
  auto transfers = listed(outcome, "list transfers", "transfers");
  if (!transfers) co_return std::unexpected(std::move(transfers.error()));
  if (*transfers == nullptr) co_return std::vector<json::Value>{};
  // The elements are copied out before `outcome`, which the pointer points into, goes out of
  // scope.
  co_return **transfers;
}

Task<std::expected<std::vector<records::JobConfig>, std::string>> DashboardClient::poll_jobs() const {
  // The gate is tested before the agent id, so a disabled client returns an empty list even when
  // it has no id.
  if (!gate_open()) co_return std::vector<records::JobConfig>{};
  if (!agent_id_) co_return std::unexpected(std::string("Agent not registered"));
  net::HttpRequest request = api_request(net::HttpMethod::Get, ids_path("/api/jobs/agent/", *agent_id_));
  log::debug(kClientLogTarget, "Polling for config updates from {}", request.url);
  Outcome outcome = co_await call(*this, std::move(request), true);
  // Unlike list_transfers and poll_triggers, every failure here is an error, 401 and other bad
  // statuses included.
  switch (outcome.kind) {
    case Outcome::Kind::SendFailed:
      co_return std::unexpected(fmt::format("Config poll failed after retries: {}", outcome.text));
    case Outcome::Kind::Unauthorized:
      co_return std::unexpected(std::string("Unauthorized - invalid API key"));
    case Outcome::Kind::BadStatus:
    case Outcome::Kind::NotSuccess:
      co_return std::unexpected(fmt::format("Config poll failed: {}", outcome.text));
    case Outcome::Kind::ParseFailed:
      co_return std::unexpected(std::move(outcome.text));
    case Outcome::Kind::Success:
      break;
  }
  const json::Value* jobs = outcome.data.find("jobs");
  // A jobs member that is missing or is not an array reads as no jobs.
  if (jobs == nullptr || jobs->as_array() == nullptr) co_return std::vector<records::JobConfig>{};
  co_return parse_server_jobs(*jobs->as_array());
}

Task<std::expected<std::vector<records::TriggerConfig>, std::string>> DashboardClient::poll_triggers(
    std::string agent_id) const {
  if (!gate_open()) co_return std::vector<records::TriggerConfig>{};
  net::HttpRequest request = api_request(net::HttpMethod::Get, ids_path("/api/triggers/agent/", agent_id));
  log::debug(kClientLogTarget, "Fetching triggers from dashboard: {}", request.url);
  const Outcome outcome = co_await call(*this, std::move(request), true);
  auto triggers = listed(outcome, "poll triggers", "triggers");
  if (!triggers) co_return std::unexpected(std::move(triggers.error()));
  if (*triggers == nullptr) co_return std::vector<records::TriggerConfig>{};
  // A read failure fails the whole poll. parse_server_jobs skips bad elements instead.
  auto read = records::trigger_configs_from_json(**triggers);
  if (!read) co_return std::unexpected(fmt::format("Failed to parse triggers: {}", read.error()));
  co_return std::move(*read);
}

Task<std::expected<void, std::string>> DashboardClient::report_trigger_firing(
    std::string trigger_id, TriggerFiringReport report) const {
  // A shut gate counts as success, as in update_job_run.
  if (!gate_open()) co_return std::expected<void, std::string>{};
  net::HttpRequest request =
      api_request(net::HttpMethod::Post, ids_path("/api/triggers/", trigger_id, "/firings"));
  net::set_json_body(request, trigger_firing_report_body(report));
  log::debug(kClientLogTarget, "Reporting trigger firing to dashboard: {}", request.url);
  // The body is not read, so any 2xx status counts as a recorded firing.
  Outcome outcome = co_await call(*this, std::move(request), false);
  switch (outcome.kind) {
    case Outcome::Kind::SendFailed:
      co_return std::unexpected(fmt::format("Failed to report trigger firing: {}", outcome.text));
    case Outcome::Kind::Unauthorized:
      log::warn(kClientLogTarget, "Unauthorized to report trigger firing - invalid API key");
      // The caller gets only "Unauthorized"; the log line adds the invalid-key reason.
      co_return std::unexpected(std::string("Unauthorized"));
    case Outcome::Kind::BadStatus: {
      // The same text is logged and returned.
      const std::string message = fmt::format("Failed to report trigger firing: {}", outcome.text);
      log::warn(kClientLogTarget, "{}", message);
      co_return std::unexpected(message);
    }
    case Outcome::Kind::ParseFailed:
    case Outcome::Kind::NotSuccess:
    case Outcome::Kind::Success:
      break;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace zyr::dashboard
