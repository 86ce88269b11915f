#pragma once
// The jobs subcommands, each run after the common preparation of cmd_jobs
// (configuration loaded, database opened, the jobs::JobScheduler built).

#include <optional>
#include <string>
#include <string_view>

#include "cli/command_error.hpp"
#include "cli/console.hpp"
#include "cli/model.hpp"
#include "config/agent_config.hpp"
#include "jobs/job_scheduler.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// `name` unchanged when given, else "job-" and the first 8 characters of `id`.
std::string default_job_name(const std::optional<std::string>& name, std::string_view id);

runtime::Task<CommandResult> jobs_create(job_command::Create args, const config::AgentConfig& config,
                                         jobs::JobScheduler& scheduler, Console& console);
[[nodiscard]] CommandResult jobs_list(const job_command::List& args, jobs::JobScheduler& scheduler,
                                      Console& console);
runtime::Task<CommandResult> jobs_run_now(job_command::RunNow args, const config::AgentConfig& config,
                                          jobs::JobScheduler& scheduler, Console& console);

}  // namespace zyr::cli
