#pragma once
// The last phase of `start`: wait for SIGINT or SIGTERM, stop the tasks that
// talk to the dashboard, give running transfers a bounded time, send the
// offline heartbeat, remove the PID file, end every task still running, and
// print "Agent stopped.", the process's last line. A signal that ends
// start-up early runs the same steps for what start-up had begun.

#include <expected>
#include <string>

#include "cli/command_error.hpp"
#include "cli/commands/start_context.hpp"
#include "cli/console.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// The first line of a shutdown: INFO "Received SIGINT (Ctrl+C), initiating
// graceful shutdown" (SIGTERM, systemd's stop signal, is handled exactly like
// Ctrl+C, with "Received SIGTERM, initiating graceful shutdown"), or ERROR
// "Error waiting for shutdown signal: {}" when the listening failed.
void log_shutdown_signal(const std::expected<int, std::string>& received);

// Waits on context.signals, logs what came, then stop_agent.
runtime::Task<CommandResult> graceful_shutdown(StartContext& context, Console& console);

// The logged steps, in order, for the parts of the agent that run: the five
// steps of the transfer queue once it exists (a stop line for each dashboard
// task started), the offline heartbeat once the agent ran registered, the PID
// file's removal once it was written. Succeeds in every case that reaches the
// end: a failed offline heartbeat or PID file removal is only logged. While
// context.signals listens, a second signal during the wait for running
// transfers ends that wait (WARN "Received a second shutdown signal, ending the
// wait for running transfers"); the later steps still run. The listener stays
// until the runtime is gone, so further signals are swallowed. Before the last
// line, every spawned task still running is ended (runtime::end_spawned_tasks,
// within kExitGrace; blocking work that outlasts it is reported as abandoned);
// in a shutdown that ends start-up early, a further signal ends that wait at
// once.
runtime::Task<CommandResult> stop_agent(StartContext& context, Console& console);

}  // namespace zyr::cli
