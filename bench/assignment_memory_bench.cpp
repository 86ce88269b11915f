// Driver for bench/assignment_memory_bench.sh.
//
// run <agent binary> <count> <work folder>: starts the tests' fake dashboard on
//   loopback and the real `zyr-agent-cli start` against it (registered through
//   its stored identity, the receiver off, the update checks sent to a closed
//   loopback port), then has the job channel assign <count> jobs one after
//   another: each a local copy of a small file in the work folder, fetched,
//   run and reported over plain HTTP. Every assignment has its own job id, and
//   every job's transfer record its own id. Reads the agent's resident memory
//   (VmRSS) once it is connected and idle, after the first kWarmUp
//   assignments, and after the last, then stops it with SIGINT. Prints
//   "<idle KiB> <warm KiB> <final KiB> <peak KiB> <seconds of the assignments>"
//   and, on a second line, where the resident memory lies at each of the
//   three readings (from /proc/<pid>/smaps): "<kind> <idle> <warm> <final>"
//   for the kinds malloc-heap, thread-stacks, other-anonymous and files, the
//   kinds separated by " / ".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "peers/fake_dashboard.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zyr::testing::FakeAnswer;
using zyr::testing::FakeDashboard;
using zyr::testing::FakeFrame;
using zyr::testing::FakeWebSocket;
using zyr::testing::json_answer;

// Assignments before the second reading: enough for the queue to hold as many
// finished transfers as it keeps.
constexpr std::size_t kWarmUp = 2000;
// The quiet time before the first assignment. The idle agent is read 15 s in:
// after its start-up work (registration check, first heartbeat, server sync
// and update check), which is no part of what the assignments cost.
constexpr std::chrono::milliseconds kIdlePause{20000};
constexpr std::chrono::milliseconds kIdleReading{15000};
// The pause after the warm-up, in which the agent is read again.
constexpr std::chrono::milliseconds kWarmPause{3000};

int usage() {
  std::fputs("usage: zyr_assignment_memory_bench run <agent binary> <count> <work folder>\n", stderr);
  return 2;
}

std::string job_json(const fs::path& source, const fs::path& destination) {
  return fmt::format(R"({{"success":true,"data":{{"job":{{"id":"bench","name":"bench","source":"{}",)"
                     R"("destination":"{}","protocol":"local","maxRetries":0}}}}}})",
                     source.string(), destination.string());
}

FakeFrame assignment(const std::string& job_id, std::chrono::milliseconds delay = {}) {
  FakeFrame frame;
  frame.data = fmt::format(R"({{"type":"job:assigned","data":{{"jobId":"{}"}}}})", job_id);
  frame.delay = delay;
  return frame;
}

// The channel assigns job-0 ... job-<count-3>, with "warm" after the warm-up
// and "done" last; those two copy to their own marker files.
std::vector<FakeAnswer> dashboard_script(std::size_t count, const fs::path& work) {
  FakeAnswer channel;
  channel.method = "GET";
  channel.path = "/api/ws/agent";
  FakeWebSocket socket;
  socket.then = FakeWebSocket::Then::Hold;
  const std::size_t warm_at = std::min(kWarmUp, count - 2);
  for (std::size_t n = 0, plain = 0; n < count; ++n) {
    std::chrono::milliseconds delay{0};
    if (n == 0) delay = kIdlePause;
    if (n == warm_at + 1) delay = kWarmPause;
    if (n == warm_at) {
      socket.frames.push_back(assignment("warm", delay));
    } else if (n + 1 == count) {
      socket.frames.push_back(assignment("done", delay));
    } else {
      socket.frames.push_back(assignment(fmt::format("job-{}", plain++), delay));
    }
  }
  channel.websocket = std::move(socket);

  const fs::path source = work / "source.txt";
  FakeAnswer any_job = json_answer("GET", "", job_json(source, work / "copy.txt"));
  any_job.path.reset();
  FakeAnswer any_run = json_answer("POST", "", R"({"success":true,"data":{"run":{"id":"r1"}}})");
  any_run.path.reset();
  FakeAnswer any_report = json_answer("PATCH", "", R"({"success":true})");
  any_report.path.reset();
  return {channel,
          json_answer("POST", "/api/agents/heartbeat", R"({"success":true})"),
          json_answer("GET", "/api/jobs/agent/a7", R"({"success":true,"data":{"jobs":[]}})"),
          json_answer("GET", "/api/triggers/agent/a7", R"({"success":true,"data":{"triggers":[]}})"),
          json_answer("GET", "/api/jobs/warm", job_json(source, work / "warm.txt")),
          json_answer("GET", "/api/jobs/done", job_json(source, work / "done.txt")),
          any_job,
          any_run,
          any_report};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

pid_t start_agent(const std::string& binary, const fs::path& home, const std::string& dashboard_url) {
  const fs::path config = home / ".config" / "zyr-agent" / "config.toml";
  fs::create_directories(config.parent_path());
  write_text(config, fmt::format("dashboard_url = \"{}\"\napi_key = \"zyrpk_0123456789abcdef\"\n"
                                 "app_version = \"0.6.1\"\nbandwidth_limit_mbps = 100\nlog_level = \"info\"\n"
                                 "agent_key = \"agent-key\"\nagent_id = \"a7\"\nreceiver_enabled = false\n",
                                 dashboard_url));
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "ZYR_LOG=warn",
                                  "ZYR_RELEASE_INFO_URL=http://127.0.0.1:1/release-info.json"};
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = binary;
  std::string command = "start";
  std::vector<char*> argv = {program.data(), command.data(), nullptr};
  const std::string out = (home / "out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

std::optional<long> status_kib(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// Resident KiB by kind of mapping. The heap is the brk area of malloc's one
// arena; a thread's stack is the anonymous mapping right above its guard page
// (no access); the other anonymous mappings are malloc's large blocks and
// what libraries map; the rest is backed by files (the binary, libraries).
struct RssByKind {
  long heap = 0;
  long stacks = 0;
  long anonymous = 0;
  long files = 0;
};

std::optional<RssByKind> rss_by_kind(pid_t pid) {
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  if (!smaps) return std::nullopt;
  RssByKind kinds;
  long* current = nullptr;
  unsigned long previous_end = 0;
  bool previous_guard = false;
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    if (line.starts_with("Rss:")) {
      if (current != nullptr) *current += std::stol(line.substr(4));
      continue;
    }
    const auto dash = line.find('-');
    if (dash == std::string::npos || dash == 0 || line.find_first_not_of("0123456789abcdef") != dash)
      continue;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    const unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
    const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
    if (name == "[heap]") {
      current = &kinds.heap;
    } else if (name == "[stack]") {
      current = &kinds.stacks;
    } else if (name.empty() || name.starts_with("[anon")) {
      current = previous_guard && previous_end == start ? &kinds.stacks : &kinds.anonymous;
    } else {
      current = &kinds.files;
    }
    previous_guard = name.empty() && perms.starts_with("---");
    previous_end = end;
  }
  return kinds;
}

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits until `condition` holds while the agent runs; false when the agent
// ended or `limit` passed first.
bool wait_while_running(pid_t pid, std::chrono::seconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (!running(pid) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void stop_agent(pid_t pid) {
  ::kill(pid, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int run(const std::string& binary, std::size_t count, const fs::path& work) {
  if (count < kWarmUp + 2) {
    fmt::print(stderr, "count must be at least {}\n", kWarmUp + 2);
    return 2;
  }
  write_text(work / "source.txt", "a small file the agent copies for every assignment\n");
  auto dashboard = FakeDashboard::start();
  if (!dashboard) {
    fmt::print(stderr, "{}\n", dashboard.error());
    return 1;
  }
  if (auto scripted = (*dashboard)->script(dashboard_script(count, work)); !scripted) {
    fmt::print(stderr, "{}\n", scripted.error());
    return 1;
  }
  const fs::path home = work / "home";
  fs::create_directories(home);
  const pid_t pid = start_agent(binary, home, (*dashboard)->url());
  if (pid < 0) {
    fmt::print(stderr, "the agent did not start\n");
    return 1;
  }
  const auto fail = [&](const std::string& what) {
    fmt::print(stderr, "{}; the agent's output is in {}\n", what, (home / "out").string());
    if (running(pid)) stop_agent(pid);
    return 1;
  };

  const bool connected = wait_while_running(pid, std::chrono::seconds(60), [&] {
    const auto requests = (*dashboard)->requests();
    return requests && zyr::testing::count_of(*requests, "GET", "/api/ws/agent") > 0;
  });
  if (!connected) return fail("the agent did not open the job channel");
  // Settled on the channel, before the first assignment arrives.
  std::this_thread::sleep_for(kIdleReading);
  const auto idle = status_kib(pid, "VmRSS");
  const auto idle_kinds = rss_by_kind(pid);
  if (fs::exists(work / "copy.txt")) return fail("the first assignment came before the idle reading");

  const auto limit = std::chrono::seconds(120 + count / 10);
  if (!wait_while_running(pid, limit, [&] { return fs::exists(work / "copy.txt"); }))
    return fail("the first assignment did not finish");
  const auto started = std::chrono::steady_clock::now();
  if (!wait_while_running(pid, limit, [&] { return fs::exists(work / "warm.txt"); }))
    return fail("the warm-up assignments did not finish");
  const auto warm = status_kib(pid, "VmRSS");
  const auto warm_kinds = rss_by_kind(pid);
  if (!wait_while_running(pid, limit, [&] { return fs::exists(work / "done.txt"); }))
    return fail("the assignments did not finish");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started - kWarmPause;
  const auto final_rss = status_kib(pid, "VmRSS");
  const auto peak = status_kib(pid, "VmHWM");
  const auto final_kinds = rss_by_kind(pid);
  stop_agent(pid);
  if (!idle || !warm || !final_rss || !peak || !idle_kinds || !warm_kinds || !final_kinds) {
    fmt::print(stderr, "could not read the agent's memory\n");
    return 1;
  }
  fmt::print("{} {} {} {} {:.1f}\n", *idle, *warm, *final_rss, *peak, took.count());
  const auto kind = [&](const char* name, long RssByKind::*field) {
    return fmt::format("{} {} {} {}", name, (*idle_kinds).*field, (*warm_kinds).*field,
                       (*final_kinds).*field);
  };
  fmt::print("{} / {} / {} / {}\n", kind("malloc-heap", &RssByKind::heap),
             kind("thread-stacks", &RssByKind::stacks), kind("other-anonymous", &RssByKind::anonymous),
             kind("files", &RssByKind::files));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "run" && argc == 5) return run(argv[2], std::stoul(argv[3]), argv[4]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return usage();
}
