/*
 * Creates a scheduled job from the create options. The options are checked first; then a job with
 * a fresh v4 UUID, a creation time and a first run time is saved through the scheduler, and the
 * result is printed. A requested encryption and any compression other than none only produce
 * warnings, because transfers apply neither. When the configuration yields a dashboard client, the
 * saved job is also sent there; a failed sync is only a warning and the command still succeeds.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/jobs_subcommands.hpp"
#include "cli/dashboard_from_config.hpp"
#include "cli/listing.hpp"
#include "jobs/cron.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zyr::cli {
namespace {

// Lowercases each byte; taking unsigned char keeps bytes above 127 from reaching tolower as
// negative values.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The schedule word that marks a one-shot job and skips cron parsing; the comparison is
// case-sensitive, so "OneShot" is parsed as cron.
constexpr std::string_view kOneShot = "oneshot";

// The three checks of the options, in the order schedule, encryption,
// compression; the first failing one decides the message.
std::expected<void, std::string> check_options(const job_command::Create& args) {
  if (args.schedule != kOneShot) {
    if (auto parsed = jobs::parse_cron_schedule(args.schedule); !parsed)
      return std::unexpected(fmt::format("Invalid cron schedule '{}': {}", args.schedule, parsed.error()));
  }
  if (args.encryption) {
    // Both aes256 and aes-256 are accepted in any letter case, for example AES-256, while the
    // error message quotes the value as typed.
    const std::string lower = ascii_lower(*args.encryption);
    if (lower != "aes256" && lower != "aes-256")
      return std::unexpected(
          fmt::format("Unsupported encryption type: {}. Supported: aes256", *args.encryption));
  }
  const std::string compression = ascii_lower(args.compression);
  if (compression != "none" && compression != "gzip" && compression != "zstd")
    return std::unexpected(
        fmt::format("Unsupported compression type: {}. Supported: none, gzip, zstd", args.compression));
  // The store keeps the backoff unsigned; a negative one would wrap into a
  // wait of half a million years.
  if (args.retry_backoff_ms < 0)
    return std::unexpected(
        fmt::format("Invalid retry backoff: {}ms. The backoff must be 0 or more", args.retry_backoff_ms));
  return {};
}

}  // namespace

// A given name is kept even when empty; otherwise an id starting "abcd1234" gives "job-abcd1234",
// and an id shorter than 8 characters is used whole because substr clamps.
std::string default_job_name(const std::optional<std::string>& name, std::string_view id) {
  if (name) return *name;
  return fmt::format("job-{}", id.substr(0, 8));
}

runtime::Task<CommandResult> jobs_create(job_command::Create args, const config::AgentConfig& config,
                                         jobs::JobScheduler& scheduler, Console& console) {
  if (auto checked = check_options(args); !checked)
    co_return std::unexpected(CommandError::message(checked.error()));

  jobs::ScheduledJob job;
  job.id = uuid::new_v4();
  job.name = default_job_name(args.name, job.id);
  job.schedule = args.schedule;
  job.source = args.source;
  job.destination = args.destination;
  job.protocol = args.protocol;
  job.enabled = args.enabled;
  job.created_at = time::format_rfc3339_store(time::now_utc());
  // now_utc is read a second time here, so created_at and the first run time come from two
  // separate clock readings.
  job.next_run_at = jobs::next_run_at_after(args.schedule, time::now_utc());
  job.max_retries = args.max_retries;
  // check_options has already rejected negative backoffs, so the conversion keeps the value
  // unchanged.
  job.retry_backoff_ms = static_cast<std::uint64_t>(args.retry_backoff_ms);
  job.encryption_enabled = args.encryption.has_value();
  // No bandwidth option is read here; every job created this way stores 0.
  job.max_bandwidth_mbps = 0;
  // The job is saved before anything is printed, so a failed save prints no created line.
  if (auto saved = scheduler.save_job(job); !saved)
    co_return std::unexpected(CommandError::message(saved.error()));

  console.out(fmt::format("Job '{}' created with ID: {}\n", job.name, job.id));
  console.out(fmt::format("Max retries: {}, Backoff: {}ms\n", args.max_retries, args.retry_backoff_ms));
  // Nothing encrypts or compresses transfers (the compression is not even
  // stored): say so rather than claim what is not there.
  if (args.encryption)
    console.err(
        "Warning: in-transit encryption is recorded for this job, but no encryption is applied to "
        "transfers.\n");
  if (const std::string compression = ascii_lower(args.compression); compression != "none")
    console.err(fmt::format(
        "Warning: {} compression is requested for this job, but no compression is applied to transfers.\n",
        compression));
  // The branches are tried in order: a computed next run wins, then a disabled job, then a
  // one-shot schedule, and otherwise a cron schedule with no later occurrence.
  if (job.next_run_at) {
    console.out(fmt::format("Next run: {}\n", *job.next_run_at));
  } else if (!job.enabled) {
    console.out("Job disabled - next run will be calculated when enabled\n");
  } else if (job.schedule == kOneShot) {
    console.out("Next run: none (one-shot job)\n");
  } else {
    console.out("Next run: none (the schedule has no later occurrence)\n");
  }

  auto client = dashboard_client_from_config(config);
  // Without a dashboard client the command ends here successfully, with the job saved only
  // locally.
  if (!client) co_return CommandResult{};
  auto synced = co_await client->create_job(job);
  if (synced) {
    console.out(fmt::format("Job synced to dashboard: {}\n", text_for_terminal(*synced)));
  } else {
    console.err(
        fmt::format("Warning: Failed to sync job to dashboard: {}\n", text_for_terminal(synced.error())));
    console.err("Job was saved locally and will sync when dashboard is available.\n");
  }
  co_return CommandResult{};
}

}  // namespace zyr::cli
