/*
 * Defines the six subcommands of `jobs`: the full option table of create, list with its filter
 * flag, and four commands that each take one required job id, all built with designated
 * initializers into CommandDef values. build_job_subcommands appends them in help order to the
 * group it is given and returns it. The ids here are the names fill_jobs reads in parse_cli.cpp,
 * so renaming an id means renaming its read there too.
 */
#include <string>
#include <utility>
#include <vector>

#include "cli/definition.hpp"

namespace zyr::cli {
namespace {

// Source, destination and schedule are required; protocol, max_retries, retry_backoff_ms and
// compression carry defaults, so fill_jobs reads them as required too; enabled has no value name
// and is therefore a flag.
CommandDef create_command() {
  return {.name = "create",
          .about = "Create a new scheduled transfer job",
          .options = {
              {.id = "name",
               .short_name = 'n',
               .value_name = "NAME",
               .help = "Job name (optional, auto-generated if not provided)"},
              {.id = "source",
               .short_name = 's',
               .value_name = "SOURCE",
               .required = true,
               .help = "Source path"},
              {.id = "destination",
               .short_name = 'd',
               .value_name = "DESTINATION",
               .required = true,
               .help = "Destination path"},
              {.id = "protocol",
               .short_name = 'p',
               .value_name = "PROTOCOL",
               .default_value = "local",
               .help = "Transfer protocol (local, sftp, s3, azureblob)"},
              {.id = "schedule",
               .value_name = "SCHEDULE",
               .required = true,
               .help = "Cron schedule (e.g., \"0 2 * * *\" for daily at 2 AM)"},
              {.id = "enabled", .help = "Enable the job immediately"},
              {.id = "max_retries",
               .value_name = "MAX_RETRIES",
               .type = ValueType::SignedInt32,
               .default_value = "3",
               .help = "Maximum number of retry attempts for transient failures (default: 3)"},
              {.id = "retry_backoff_ms",
               .value_name = "RETRY_BACKOFF_MS",
               .type = ValueType::SignedInt64,
               .default_value = "1000",
               .help = "Initial backoff time in milliseconds for exponential backoff (default: 1000)"},
              {.id = "encryption", .value_name = "TYPE", .help = "Enable in-transit encryption (aes256)"},
              {.id = "compression",
               .value_name = "COMPRESSION",
               .default_value = "none",
               .help = "Compression method (none, gzip, zstd)"},
              config_option(),
          }};
}

// delete, enable, disable and run-now: a required job id, then the configuration path.
CommandDef by_id_command(std::string name, std::string about, std::string id_help) {
  // The id option is required and has the short name -i; the configuration option follows it, so
  // help lists it second.
  return {
      .name = std::move(name),
      .about = std::move(about),
      .options = {
          {.id = "id", .short_name = 'i', .value_name = "ID", .required = true, .help = std::move(id_help)},
          config_option()}};
}

}  // namespace

CommandDef build_job_subcommands(CommandDef jobs) {
  // Push order is the help order: create, list, delete, enable, disable, run-now.
  jobs.subcommands.push_back(create_command());
  // List declares the configuration option before its enabled flag, the reverse of create's
  // placement.
  jobs.subcommands.push_back(
      {.name = "list",
       .about = "List all scheduled jobs",
       .options = {config_option(), {.id = "enabled", .help = "Show only enabled jobs"}}});
  jobs.subcommands.push_back(by_id_command("delete", "Delete a scheduled job", "Job ID to delete"));
  jobs.subcommands.push_back(by_id_command("enable", "Enable a scheduled job", "Job ID to enable"));
  jobs.subcommands.push_back(by_id_command("disable", "Disable a scheduled job", "Job ID to disable"));
  jobs.subcommands.push_back(by_id_command("run-now", "Run a job immediately", "Job ID to run"));
  return jobs;
}

}  // namespace zyr::cli
