#pragma once
// The end of the process: how long it waits for work still running, and the
// line that says it stopped waiting.

#include <chrono>

namespace zyr::cli {

// How long the end waits for tasks still running and for the blocking jobs
// asked to stop.
inline constexpr std::chrono::milliseconds kExitGrace{2000};

// Logs WARN "Work still running at exit is abandoned", the first time only:
// `start` says it before its last line, and the process end then neither says
// it nor waits for that work again.
void report_abandoned_work();
bool abandoned_work_reported();

}  // namespace zyr::cli
