#include "cli/commands/graceful_shutdown.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/agent_paths.hpp"
#include "cli/commands/start_settings.hpp"
#include "cli/log_target.hpp"
#include "cli/pid.hpp"
#include "cli/process_end.hpp"
#include "dashboard/heartbeat.hpp"
#include "util/log.hpp"
#include "util/runtime/end.hpp"

namespace zyr::cli {
namespace {

runtime::Task<void> wait_for_signal(runtime::ShutdownSignals& signals) {
  const auto received = co_await signals.wait();
  log_shutdown_signal(received);
}

runtime::Task<void> wait_for_transfers(std::shared_ptr<core::TransferQueue> queue,
                                       std::chrono::nanoseconds timeout,
                                       std::shared_ptr<std::uint64_t> still_running) {
  *still_running = co_await queue->wait_for_running_transfers(timeout);
}

void stop_task(std::optional<runtime::TaskHandle>& task, const char* line) {
  if (!task) return;
  log::info(kCliLogTarget, "{}", line);
  task->abort();
  task.reset();
}

void stop_background_tasks(StartContext& context) {
  log::info(kCliLogTarget, "Step 1: Initiating graceful shutdown");
  context.queue->initiate_shutdown();

  log::info(kCliLogTarget, "Step 2: Stopping background tasks");
  stop_task(context.heartbeat_task, "Stopping heartbeat task");
  stop_task(context.ws_task, "Stopping WS client task");
  stop_task(context.server_sync_task, "Stopping server sync task");
  stop_task(context.version_check_task, "Stopping version check task");

  const core::QueueStats before = context.queue->queue_stats();
  log::info(kCliLogTarget, "Step 3: Transfer status before shutdown wait:");
  log::info(kCliLogTarget, "  - Completed: {}", before.completed);
  log::info(kCliLogTarget, "  - Running: {} (will wait for completion)", before.running);
  log::info(kCliLogTarget, "  - Pending (queued/paused): {} (will not start)", before.pending);
  log::info(kCliLogTarget, "  - Failed: {}", before.failed);
}

// Steps 1 to 5, once the queue exists: the bounded wait for running transfers
// and the counts after it. A second signal ends the wait: the operator wants
// out now.
runtime::Task<void> wait_for_running_transfers(StartContext& context) {
  if (!context.queue) co_return;
  stop_background_tasks(context);
  log::info(kCliLogTarget, "Step 4: Waiting for running transfers to complete (timeout: {}s)",
            context.shutdown_timeout_secs);
  const auto timeout = saturating_seconds(context.shutdown_timeout_secs);
  auto waited = std::make_shared<std::uint64_t>(0);
  std::optional<int> second;
  if (context.signals) {
    second = co_await runtime::run_unless_signalled(*context.signals,
                                                    wait_for_transfers(context.queue, timeout, waited));
  } else {
    co_await wait_for_transfers(context.queue, timeout, waited);
  }
  if (second)
    log::warn(kCliLogTarget, "Received a second shutdown signal, ending the wait for running transfers");

  const core::QueueStats after = context.queue->queue_stats();
  const std::uint64_t still_running = second ? after.running : *waited;
  log::info(kCliLogTarget, "Step 5: Final transfer status after shutdown wait:");
  log::info(kCliLogTarget, "  - Completed: {}", after.completed);
  log::info(kCliLogTarget, "  - Still running: {} (timed out)", after.running);
  log::info(kCliLogTarget, "  - Pending (not started): {}", after.pending);
  log::info(kCliLogTarget, "  - Failed: {}", after.failed);

  if (still_running != 0) {
    log::warn(kCliLogTarget, "Shutdown timeout reached with {} transfers still running", still_running);
    log::warn(kCliLogTarget, "These transfers will be interrupted by process exit");
  } else {
    log::info(kCliLogTarget, "All running transfers completed before shutdown timeout");
  }
}

// Only once the agent ran registered: it told the dashboard it was online.
runtime::Task<void> send_offline_heartbeat(StartContext& context) {
  if (!context.running || !context.registered || !context.config.agent_id || !context.http_client) co_return;
  std::string status = "offline";
  auto sent =
      co_await dashboard::send_heartbeat(*context.http_client, context.dashboard_url, context.agent_key,
                                         *context.config.agent_id, std::move(status), context.app_version);
  if (!sent) log::warn(kCliLogTarget, "Failed to send offline heartbeat: {}", sent.error());
}

}  // namespace

void log_shutdown_signal(const std::expected<int, std::string>& received) {
  if (!received) {
    log::error(kCliLogTarget, "Error waiting for shutdown signal: {}", received.error());
  } else if (*received == SIGTERM) {
    log::info(kCliLogTarget, "Received SIGTERM, initiating graceful shutdown");
  } else {
    log::info(kCliLogTarget, "Received SIGINT (Ctrl+C), initiating graceful shutdown");
  }
}

runtime::Task<CommandResult> stop_agent(StartContext& context, Console& console) {
  // Start-up may have left a step that never returns (a hung store): in such
  // an early shutdown a signal after the one that ended start-up ends the wait
  // for it at once.
  std::function<bool()> cut_short;
  if (!context.running && context.signal_count)
    cut_short = [count = context.signal_count] { return count() > 1; };
  co_await wait_for_running_transfers(context);
  co_await send_offline_heartbeat(context);
  if (context.pid_file_written)
    remove_pid_file(*context.data_folder, std::string(kPidFileName), context.pid_path);
  // Nothing of the agent writes after its last line: the tasks not stopped
  // above (the cron task, the receiver and its connections, the start-up
  // update check) end here, with the blocking work they leave.
  // Named first: with the co_await in the if's condition, g++ 12 gave this
  // frame two layouts (its first resume read the resume index where the
  // ramp had not written it).
  const bool ended = co_await runtime::end_spawned_tasks(kExitGrace, std::move(cut_short));
  if (!ended) report_abandoned_work();
  console.out("Agent stopped.\n");
  co_return CommandResult{};
}

runtime::Task<CommandResult> graceful_shutdown(StartContext& context, Console& console) {
  co_await wait_for_signal(*context.signals);
  CommandResult stopped = co_await stop_agent(context, console);
  co_return stopped;
}

}  // namespace zyr::cli
