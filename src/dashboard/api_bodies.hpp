#pragma once
// The pure parts of the dashboard's API: request bodies, the response
// envelope and the job list. DashboardClient (client.hpp) sends them.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_records.hpp"
#include "json/value.hpp"
#include "records/job_config.hpp"

namespace zyr::dashboard {

// The body of a trigger-firing report. Absent members are left out.
struct TriggerFiringReport {
  std::string matched_file;                  // `matchedFile`: the file that fired the trigger
  std::optional<std::int64_t> file_size;     // `fileSize`, in bytes
  std::optional<std::string> job_id;         // `jobId`: the job created for the file
  std::optional<std::string> job_run_id;     // `jobRunId`: that job's run
  std::string status;                        // `status`: the caller's outcome text
  std::optional<std::string> error_message;  // `errorMessage`
  bool operator==(const TriggerFiringReport&) const = default;
};

// {"name", "schedule", "source", "destination", "protocol", "enabled",
//  "maxRetries", "retryBackoffMs", "encryptionEnabled", "maxBandwidthMbps"}
// from the stored job, in that order.
std::string create_job_body(const jobs::ScheduledJob& job);
// {"status"} plus "errorMessage" and "bytesTransferred" when given.
std::string update_job_run_body(std::string_view status, const std::optional<std::string>& error_message,
                                const std::optional<std::uint64_t>& bytes_transferred);
std::string trigger_firing_report_body(const TriggerFiringReport& report);

// Why an envelope gave no payload.
struct EnvelopeFailure {
  enum class Kind {
    NotJson,     // the body is not JSON: `text` is the reader's error
    NotSuccess,  // `success` is not the JSON value true: `text` is `error`, or "Unknown error"
  };
  Kind kind;
  std::string text;

  // "Failed to parse response: {text}" (NotJson), or `text` itself (NotSuccess).
  std::string display() const;
};

// The `data` member of a {success, data, error} body (null when absent).
[[nodiscard]] std::expected<json::Value, EnvelopeFailure> read_envelope(std::string_view body);

// The value at `path` below `value` (a member of a member ...), or null
// pointer when a step is missing or not an object.
const json::Value* member_path(const json::Value& value, std::initializer_list<std::string_view> path);

// The dashboard's job list: each element read as a JobConfig, in order; an
// element that does not read is skipped silently; a one-shot job's schedule
// is replaced by the empty text.
std::vector<records::JobConfig> parse_server_jobs(const json::Array& elements);

}  // namespace zyr::dashboard
