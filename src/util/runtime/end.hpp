#pragma once
// The end of a process that runs on the runtime: nothing it spawned outlives
// the root task's last work.

#include <chrono>
#include <functional>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime {

// Called by the task that block_on runs (not by a spawned one), as its last
// work: aborts every task spawned on this Runtime that is still running
// (tasks they spawned included), from then on runs nothing that is spawned
// (spawn drops the task unrun and returns a handle on no task), and waits
// until `grace` has passed for those tasks to finish and for the blocking
// jobs to return (an aborted task's jobs see stop_requested()). True when all
// did; false leaves work running that the end of the process need not wait for.
// `stop_waiting`, when given, is asked while it waits: true ends the wait there,
// as the end of the grace does.
[[nodiscard]] Task<bool> end_spawned_tasks(std::chrono::nanoseconds grace,
                                           std::function<bool()> stop_waiting = {});

}  // namespace zyr::runtime
