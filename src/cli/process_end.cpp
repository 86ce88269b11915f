/*
 * A process-wide flag makes the abandoned-work warning log once. exchange lets only the first
 * caller log, on any thread.
 */
#include "cli/process_end.hpp"

#include <atomic>

#include "cli/log_target.hpp"
#include "util/log.hpp"

namespace zyr::cli {
namespace {

std::atomic<bool> reported{false};

}  // namespace

void report_abandoned_work() {
  if (!reported.exchange(true)) log::warn(kCliLogTarget, "Work still running at exit is abandoned");
}

bool abandoned_work_reported() {
  return reported.load();
}

}  // namespace zyr::cli
