#include <string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/jobs_subcommands.hpp"
#include "cli/dashboard_from_config.hpp"
#include "cli/listing.hpp"
#include "util/commit_fence.hpp"

namespace zyr::cli {
namespace {

using JobOutcome = std::expected<std::string, std::string>;

struct InterruptibleRun {
  std::optional<JobOutcome> outcome;  // absent when a signal aborted the run
  int signal_number = 0;
};

runtime::Task<void> run_into(jobs::JobScheduler& scheduler, std::string id, core::HookStopPtr hook_stop,
                             std::shared_ptr<InterruptibleRun> run) {
  run->outcome.emplace(co_await scheduler.run_job_now(std::move(id), std::move(hook_stop)));
}

// Runs the job in a task of its own while SIGINT and SIGTERM are watched. A
// signal before the transfer's commit aborts that task: the transfer stops and
// its temporary file is removed, so an interrupted run leaves no hidden file
// behind. Once a commit has begun, the destination is what that commit makes
// it: the run goes on to its end and is recorded as it ended, but its hooks
// are ended at once, as an abort ends them (a second signal still aborts the
// run). Once this returns the signals have their default action again.
runtime::Task<std::shared_ptr<InterruptibleRun>> run_interruptibly(jobs::JobScheduler& scheduler,
                                                                   std::string id) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::ShutdownSignals signals(executor);
  auto fence = std::make_shared<files::CommitFence>();
  auto run = std::make_shared<InterruptibleRun>();
  auto hook_stop = std::make_shared<core::HookStop>();
  std::function<bool()> abort_now = [fence, hook_stop] {
    if (!fence->close()) return true;
    hook_stop->request();
    return false;
  };
  const auto signal_number = co_await runtime::run_unless_signalled(
      signals, run_into(scheduler, std::move(id), hook_stop, run), std::move(abort_now));
  run->signal_number = signal_number.value_or(0);
  co_return run;
}

std::string signal_name(int number) {
  const char* abbreviation = ::sigabbrev_np(number);
  return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", number);
}

}  // namespace

// The dashboard run is created before the job is looked up, so it exists even
// for an id the local store does not know; every dashboard failure is a
// warning at most and never changes the outcome. A run aborted by SIGINT or
// SIGTERM fails with "Interrupted by SIGINT" (SIGTERM) and writes no job_runs
// row; one that the signal reached in its commit is reported and recorded as it
// ended. Either way the exit status is 128 + the signal's number.
runtime::Task<CommandResult> jobs_run_now(job_command::RunNow args, const config::AgentConfig& config,
                                          jobs::JobScheduler& scheduler, Console& console) {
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

  const auto run = co_await run_interruptibly(scheduler, id);
  const JobOutcome outcome =
      run->outcome
          ? *run->outcome
          : JobOutcome(std::unexpect, fmt::format("Interrupted by {}", signal_name(run->signal_number)));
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
    if (run->signal_number != 0) co_return std::unexpected(CommandError::signalled(run->signal_number));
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
  const std::string message = fmt::format("Job execution failed: {}", failure);
  if (run->signal_number != 0)
    co_return std::unexpected(CommandError::interrupted(message, run->signal_number));
  co_return std::unexpected(CommandError::message(message));
}

}  // namespace zyr::cli
