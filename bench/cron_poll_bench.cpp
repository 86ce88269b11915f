// Driver for bench/cron_poll_bench.sh.
//
// poll <database> <polls>: runs the cron scheduler's poll (load_due_jobs on
//   the real clock, with one schedule cache kept from poll to poll, as the
//   scheduler keeps it) <polls> times on the agent database <database> and
//   prints one line per poll, "<CPU seconds of the poll> <due jobs>", then
//   "peak <VmHWM KiB>". The poll's log lines go to standard error.

#include <time.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "jobs/cron_scheduler.hpp"
#include "util/log.hpp"
#include "util/runtime/runtime.hpp"

namespace {

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return fmt::format("{}", std::stol(line.substr(6)));
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "poll") {
    std::fputs("usage: zyr_cron_poll_bench poll <database> <polls>\n", stderr);
    return 2;
  }
  zyr::log::Options options;
  options.ansi = false;
  options.sink = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  zyr::log::install(std::move(options));

  const std::string database = argv[2];
  const int polls = std::stoi(argv[3]);
  const auto clock = zyr::runtime::system_clock();
  zyr::jobs::ScheduleCache cache;
  for (int poll = 0; poll < polls; ++poll) {
    const double start = process_cpu_seconds();
    const auto due = zyr::jobs::load_due_jobs(database, *clock, cache);
    const double cpu = process_cpu_seconds() - start;
    if (!due) {
      fmt::print(stderr, "poll failed: {}\n", due.error());
      return 1;
    }
    fmt::print("{:.3f} {}\n", cpu, due->size());
  }
  fmt::print("peak {}\n", peak_kib());
  return 0;
}
