#pragma once
// The job and job-run records as the jobs and job_runs tables store them.
//
// Both records own all their texts and lists and hold no database handle or
// reference to another record; they are copied whole when handed on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/job_hooks.hpp"

namespace zyr::jobs {

// One job, as one row of the jobs table and as the executor takes it. The
// defaults are the table's defaults for a row stored without those columns.
struct ScheduledJob {
  std::string id;           // random version-4 UUID, hyphenated lower case
  std::string name;         // display name
  std::string schedule;     // cron expression of 5, 6 or 7 fields, or "oneshot"
  std::string source;       // source path
  std::string destination;  // destination path
  std::string protocol;     // "local", "file", "sftp", "ftp", "ftps", "bridge" or a registered name
  bool enabled = true;      // only enabled jobs are run by the cron scheduler
  std::string created_at;   // RFC 3339 in UTC; the job list sorts on it as text
  std::optional<std::string> last_run_at;       // start of the last successful scheduled run
  std::optional<std::string> next_run_at;       // when the schedule next falls due
  std::int32_t max_retries = 3;                 // retries after the first attempt; negative: no attempt
  std::uint64_t retry_backoff_ms = 1000;        // base wait before a retry, in milliseconds
  bool encryption_enabled = false;              // in-transit encryption flag, stored and handed on
  std::uint32_t max_bandwidth_mbps = 0;         // bandwidth cap handed to the executor; 0: none
  std::optional<records::JobHooks> hooks;       // hook commands, stored as JSON text
  std::optional<std::string> server_job_id;     // the dashboard's id of the job this row came from
  std::optional<std::string> host;              // remote host name or address
  std::optional<std::uint16_t> port;            // remote port
  std::optional<std::string> username;          // login name
  std::optional<std::string> password;          // never stored: the tables have no column for it
  std::optional<std::string> private_key_path;  // SSH private key file
  std::optional<std::vector<std::string>> exclude_patterns;  // in order; stored as a JSON array

  bool operator==(const ScheduledJob&) const = default;
};

// The outcome of one run of a job.
enum class JobRunStatus { Success, Failed };

// "success" or "failed", the texts of the status column.
constexpr std::string_view job_run_status_text(JobRunStatus status) {
  switch (status) {
    case JobRunStatus::Success:
      return "success";
    case JobRunStatus::Failed:
      return "failed";
  }
  return "failed";
}

// One run of a job, as one row of the job_runs table. Written, never read back.
struct JobRun {
  std::string id;                            // random version-4 UUID, made by the caller
  std::string job_id;                        // id of an existing jobs row
  std::string started_at;                    // RFC 3339 in UTC, read just before the run
  std::optional<std::string> completed_at;   // RFC 3339 in UTC, read just after the run
  std::optional<std::string> error_message;  // the executor's error text of a failed run
  JobRunStatus status = JobRunStatus::Success;

  bool operator==(const JobRun&) const = default;
};

}  // namespace zyr::jobs
