#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/jobs_subcommands.hpp"
#include "cli/dashboard_from_config.hpp"
#include "cli/listing.hpp"

namespace zyr::cli {

// The dashboard run is created before the job is looked up, so it exists even
// for an id the local store does not know; every dashboard failure is a
// warning at most and never changes the outcome.
runtime::Task<CommandResult> jobs_run_now(job_command::RunNow args, const config::AgentConfig& config,
                                          JobScheduler& scheduler, Console& console) {
  const std::string id = args.id;
  console.out(fmt::format("Running job {} immediately...\n", id));

  std::optional<std::string> dashboard_run;
  if (auto client = dashboard_client_from_config(config)) {
    auto created = co_await client->create_job_run(id);
    if (created) {
      console.out(fmt::format("Job run created on dashboard: {}\n", text_for_terminal(*created)));
      dashboard_run = std::move(*created);
    } else {
      console.err(fmt::format("Warning: Failed to create job run on dashboard: {}\n",
                              text_for_terminal(created.error())));
    }
  }

  auto outcome = co_await scheduler.run_job_now(id);
  if (outcome) {
    console.out(fmt::format("Job completed successfully. Run ID: {}\n", *outcome));
    auto client = dashboard_client_from_config(config);
    if (client && dashboard_run) {
      std::string run_id = *dashboard_run;
      std::string status = "completed";
      std::optional<std::string> no_error;
      std::optional<std::uint64_t> no_bytes;
      auto updated = co_await client->update_job_run(id, std::move(run_id), std::move(status),
                                                     std::move(no_error), no_bytes);
      if (!updated)
        console.err(fmt::format("Warning: Failed to update job run on dashboard: {}\n",
                                text_for_terminal(updated.error())));
    }
    co_return CommandResult{};
  }

  const std::string failure = outcome.error();
  console.err(fmt::format("Job failed: {}\n", text_for_terminal(failure)));
  auto client = dashboard_client_from_config(config);
  if (client && dashboard_run) {
    std::string run_id = *dashboard_run;
    std::string status = "failed";
    std::optional<std::string> error_text = failure;
    std::optional<std::uint64_t> no_bytes;
    // Not reported: after a failed run the job's failure is the news.
    (void)co_await client->update_job_run(id, std::move(run_id), std::move(status), std::move(error_text),
                                          no_bytes);
  }
  co_return std::unexpected(CommandError::message(fmt::format("Job execution failed: {}", failure)));
}

}  // namespace zyr::cli
