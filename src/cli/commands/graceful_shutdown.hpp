#pragma once
// The last phase of `start`: wait for SIGINT or SIGTERM, stop the tasks that
// talk to the dashboard, give running transfers a bounded time, send the
// offline heartbeat, remove the PID file, end every task still running, and
// print "Agent stopped.", the process's last line.

#include "cli/command_error.hpp"
#include "cli/commands/start_context.hpp"
#include "cli/console.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// Waits on context.signals (SIGTERM, systemd's stop signal, is handled exactly
// like Ctrl+C, with its own first log line), then runs the five logged steps
// in order. Succeeds in every case that reaches the end: a failed offline
// heartbeat or PID file removal is only logged. A second signal during the wait
// for running transfers ends that wait (WARN "Received a second shutdown
// signal, ending the wait for running transfers"); the later steps still run.
// The signal listener stays in place until the context is released, so further
// signals are swallowed. Before the last line, every spawned task still
// running is ended (runtime::end_spawned_tasks, within kExitGrace; blocking
// work that outlasts it is reported as abandoned).
runtime::Task<CommandResult> graceful_shutdown(StartContext& context, Console& console);

}  // namespace zyr::cli
