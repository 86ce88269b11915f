#pragma once
// Waiting on a condition instead of on time, and what a test waits for about
// the processes it made.

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace zyr::testing {

// Asks `condition` every 10 ms until it holds; false when it still does not
// after `limit` (a bound against a hang, not a timing assertion).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(30));

// True when no process has the id `pid` any more, or only a zombie that
// waits to be reaped (an orphan's zombie belongs to init, which may be slow).
bool process_is_gone(pid_t pid);

// True when no process of the group `pgid` is left but zombies, read from
// /proc.
bool process_group_is_gone(pid_t pgid);

}  // namespace zyr::testing
