// Driver for bench/idle_bench.sh.
//
// serve <info-file>: starts the tests' fake dashboard on loopback, scripted as
//   a dashboard with nothing to do: registration gives agent a1 the key k1,
//   heartbeats are taken, the job and trigger lists are empty and the job
//   channel's WebSocket is accepted and held open. Writes URL=<base URL> to the
//   info file, then runs until SIGTERM or SIGINT and stops the server.
// wakeups <pid> <seconds>: counts the times the threads of process <pid> were
//   put on a processor (the third field of /proc/<pid>/task/*/schedstat) and
//   their context switches over <seconds>, reading /proc every 50 ms so that
//   a thread that ends meanwhile still counts up to its last reading. Prints
//   "<timeslices> <context switches> <seconds>".

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "driver_support.hpp"
#include "peers/fake_dashboard.hpp"

namespace {

using zyr::testing::FakeAnswer;
using zyr::testing::FakeDashboard;
using zyr::testing::json_answer;

int usage() {
  std::fputs(
      "usage: zyr_idle_bench serve <info-file>\n"
      "       zyr_idle_bench wakeups <pid> <seconds>\n",
      stderr);
  return 2;
}

struct ThreadCounts {
  std::uint64_t timeslices = 0;
  std::uint64_t switches = 0;
};

// One reading of every thread of `pid`; a thread that ended between the
// listing and the reads is left out.
std::map<std::string, ThreadCounts> read_threads(const std::string& pid) {
  std::map<std::string, ThreadCounts> threads;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task", ignored)) {
    ThreadCounts counts;
    std::uint64_t run_ns = 0;
    std::uint64_t wait_ns = 0;
    std::ifstream schedstat(entry.path() / "schedstat");
    if (!(schedstat >> run_ns >> wait_ns >> counts.timeslices)) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos)
        counts.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    threads[entry.path().filename().string()] = counts;
  }
  return threads;
}

int count_wakeups(const std::string& pid, const std::string& seconds_text) {
  const auto window = std::chrono::duration<double>(std::stod(seconds_text));
  const auto first = read_threads(pid);
  if (first.empty()) {
    fmt::print(stderr, "no process {}\n", pid);
    return 1;
  }
  auto last = first;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < window) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& [tid, counts] : read_threads(pid)) last[tid] = counts;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ThreadCounts total;
  for (const auto& [tid, counts] : last) {
    const auto before = first.find(tid);
    const ThreadCounts base = before == first.end() ? ThreadCounts{} : before->second;
    total.timeslices += counts.timeslices - base.timeslices;
    total.switches += counts.switches - base.switches;
  }
  fmt::print("{} {} {:.3f}\n", total.timeslices, total.switches, elapsed.count());
  return 0;
}

std::expected<std::unique_ptr<FakeDashboard>, std::string> start_idle_dashboard() {
  auto dashboard = FakeDashboard::start();
  if (!dashboard) return dashboard;
  FakeAnswer channel;
  channel.method = "GET";
  channel.path = "/api/ws/agent";
  channel.websocket = zyr::testing::FakeWebSocket{{}, zyr::testing::FakeWebSocket::Then::Hold};
  auto scripted =
      (*dashboard)
          ->script(
              {json_answer("POST", "/api/agents/register",
                           R"({"success":true,"data":{"agent":{"id":"a1"},"apiKey":"k1"}})", 201),
               json_answer("POST", "/api/agents/heartbeat", R"({"success":true})"),
               json_answer("GET", "/api/jobs/agent/a1", R"({"success":true,"data":{"jobs":[]}})"),
               json_answer("GET", "/api/triggers/agent/a1", R"({"success":true,"data":{"triggers":[]}})"),
               channel});
  if (!scripted) return std::unexpected(scripted.error());
  return dashboard;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "serve" && argc == 3) {
      return zyr::bench::serve_until_stopped(
          argv[2], start_idle_dashboard,
          [](const FakeDashboard& dashboard) { return fmt::format("URL={}\n", dashboard.url()); });
    }
    if (mode == "wakeups" && argc == 4) return count_wakeups(argv[2], argv[3]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return usage();
}
