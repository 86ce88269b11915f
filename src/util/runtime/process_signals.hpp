#pragma once
// SIGINT and SIGTERM for a command that owns them until the process ends
// (`start`): no signal after the first may end the process by the default
// action, whenever it comes.

#include <functional>
#include <memory>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime {

// Blocks SIGINT and SIGTERM on the calling thread for the rest of its life,
// and so on every thread it starts from now on (a thread inherits its
// creator's mask). A signal that comes meanwhile waits, pending, for a thread
// that takes it (ShutdownSignals::receive_on_this_thread) instead of taking
// the action the process inherited; one that no thread takes ends unseen with
// the process. Called on the main thread before the Runtime is built.
void hold_shutdown_signals();

// Gives `signals` to the Runtime of `executor`, which keeps it listening until
// its execution context is destroyed, when every thread that may have the two
// unblocked (the workers, the pool's, Asio's resolver) has ended: meanwhile it
// takes, and drops, the signals nobody waits for, so none meets the default
// action. Returns it, to be waited on while the Runtime runs.
ShutdownSignals& keep_until_runtime_ends(const Executor& executor, std::unique_ptr<ShutdownSignals> signals);

// Counts SIGINT and SIGTERM from now on, for as long as the function returned
// lives, with a listener of its own beside any other (each gets every signal)
// and no task: it counts also once every task has been ended.
[[nodiscard]] std::function<unsigned()> count_shutdown_signals(const Executor& executor);

}  // namespace zyr::runtime
