// Request bodies, the response envelope and the job list of the dashboard's API.

#include "dashboard/api_bodies.hpp"

#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zyr::dashboard {

// Keys are written in this fixed order. maxRetries is written signed, while the backoff and
// bandwidth are written unsigned.
std::string create_job_body(const jobs::ScheduledJob& job) {
  json::Writer out;
  out.begin_object();
  out.key("name").string(job.name);
  out.key("schedule").string(job.schedule);
  out.key("source").string(job.source);
  out.key("destination").string(job.destination);
  out.key("protocol").string(job.protocol);
  out.key("enabled").boolean(job.enabled);
  out.key("maxRetries").signed_integer(job.max_retries);
  out.key("retryBackoffMs").unsigned_integer(job.retry_backoff_ms);
  out.key("encryptionEnabled").boolean(job.encryption_enabled);
  out.key("maxBandwidthMbps").unsigned_integer(job.max_bandwidth_mbps);
  out.end_object();
  return std::move(out).take();
}

std::string update_job_run_body(std::string_view status, const std::optional<std::string>& error_message,
                                const std::optional<std::uint64_t>& bytes_transferred) {
  json::Writer out;
  out.begin_object();
  out.key("status").string(status);
  // Optional members are written only when they are present, so an absent value is left out rather
  // than sent as null.
  if (error_message) out.key("errorMessage").string(*error_message);
  if (bytes_transferred) out.key("bytesTransferred").unsigned_integer(*bytes_transferred);
  out.end_object();
  return std::move(out).take();
}

std::string trigger_firing_report_body(const TriggerFiringReport& report) {
  json::Writer out;
  out.begin_object();
  out.key("matchedFile").string(report.matched_file);
  // fileSize is written signed to match its int64 field.
  if (report.file_size) out.key("fileSize").signed_integer(*report.file_size);
  if (report.job_id) out.key("jobId").string(*report.job_id);
  if (report.job_run_id) out.key("jobRunId").string(*report.job_run_id);
  out.key("status").string(report.status);
  if (report.error_message) out.key("errorMessage").string(*report.error_message);
  out.end_object();
  return std::move(out).take();
}

std::string EnvelopeFailure::display() const {
  switch (kind) {
    case Kind::NotJson:
      return fmt::format("Failed to parse response: {}", text);
    case Kind::NotSuccess:
      return text;
  }
  // Reached only for a Kind value outside the two enumerators.
  return {};
}

std::expected<json::Value, EnvelopeFailure> read_envelope(std::string_view body) {
  auto document = json::parse(body);
  if (!document)
    return std::unexpected(EnvelopeFailure{EnvelopeFailure::Kind::NotJson, document.error().display()});
  const json::Value* success = document->find("success");
  // Only the JSON boolean true counts. A missing member, the string "true" or the number 1 all
  // count as failure.
  if (success == nullptr || success->as_bool() == nullptr || !*success->as_bool()) {
    const json::Value* error = document->find("error");
    // An error member that is not a string, such as an object, falls back to "Unknown error".
    const bool has_text = error != nullptr && error->as_string() != nullptr;
    return std::unexpected(
        EnvelopeFailure{EnvelopeFailure::Kind::NotSuccess, has_text ? *error->as_string() : "Unknown error"});
  }
  const json::Value* data = document->find("data");
  // A successful envelope with no data gives a null Value, not a failure.
  return data != nullptr ? *data : json::Value();
}

const json::Value* member_path(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  // Each key goes one level down. An empty path returns `value` itself.
  for (const std::string_view key : path) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::vector<records::JobConfig> parse_server_jobs(const json::Array& elements) {
  std::vector<records::JobConfig> jobs;
  for (const auto& element : elements) {
    auto job = records::job_config_from_json(element);
    // An element that fails to read is dropped without a log line, so the result can be shorter
    // than the array.
    if (!job) continue;
    if (job->one_shot) job->schedule.clear();
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace zyr::dashboard
