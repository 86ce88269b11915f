/*
 * Implements RunningAgent and its environment. The constructor starts the binary, optionally
 * behind a wrapper, with stdout and stderr redirected to files in a folder; out() and err() reread
 * those files whole on each call. The wait helpers poll the files or the process in 20 ms steps.
 * Only wait_exit reaps the child and caches its status; from then on send_signal and the
 * destructor leave the pid alone.
 */
#include "running_agent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/conditions.hpp"
#include "support/listening_ports.hpp"
#include "support/spawn_defaults.hpp"

namespace zyr::cli::testing {
namespace {

using zyr::testing::c_strings;

// Reads the whole file on every call, so the text reflects everything written so far; a file that
// cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr auto kPollStep = std::chrono::milliseconds(20);

}  // namespace

std::vector<std::string> agent_environment(const std::filesystem::path& home) {
  // A closed loopback port for the update checks: nothing leaves the machine.
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "ZYR_RELEASE_INFO_URL=http://127.0.0.1:1/release-info.json"};
  // Sanitizer settings of the test run are passed on only when they are set, so an instrumented
  // agent behaves as the test binary does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

RunningAgent::RunningAgent(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::filesystem::path& folder, const std::vector<std::string>& wrapper)
    : out_path_(folder / "agent.out"), err_path_(folder / "agent.err") {
  // The argv order is the wrapper's words, then the binary path, then `args`; with a wrapper,
  // argv[0] and the spawned program are the wrapper's.
  std::vector<std::string> argv_texts = wrapper;
  argv_texts.push_back(ZYR_AGENT_CLI_BINARY);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output files are truncated at start, so out() and err() show only this run.
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const zyr::testing::DefaultSignals attributes;
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env);
  const int failure = ::posix_spawn(&pid_, argv[0], &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) {
    // A pid of -1 marks a process that never started: has_ended reports true, and send_signal and
    // the destructor do nothing.
    pid_ = -1;
    ADD_FAILURE() << "posix_spawn " << argv_texts[0] << ": " << std::strerror(failure);
  }
}

RunningAgent::~RunningAgent() {
  // Once exit_status_ is set the child is already reaped, so its pid may belong to another process
  // and must not be killed.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string RunningAgent::out() const {
  return slurp(out_path_);
}
std::string RunningAgent::err() const {
  return slurp(err_path_);
}

bool RunningAgent::has_ended() const {
  if (pid_ <= 0 || exit_status_) return true;
  // Without reaping it: wait_exit does.
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so wait_exit can still collect its status. The si_pid check
  // is needed because with WNOHANG a call for a child that has not changed state returns 0 with
  // si_pid left at 0.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool RunningAgent::wait_for_out(std::string_view needle, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so text already present is found even with a limit of zero.
    if (out().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // A process that has exited writes nothing more: look once again, then stop.
    if (has_ended()) return out().find(needle) != std::string::npos;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::optional<std::uint16_t> RunningAgent::wait_for_listening_port(std::chrono::seconds limit) const {
  std::optional<std::uint16_t> port;
  zyr::testing::wait_until(
      [&] {
        const auto ports = zyr::testing::listening_tcp_ports(pid_);
        // The first port reported is taken; the wait also stops when the process ends, and the
        // port stays absent then.
        if (!ports.empty()) port = ports.front();
        return port || has_ended();
      },
      limit);
  return port;
}

void RunningAgent::send_signal(int number) const {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, number);
}

std::optional<int> RunningAgent::wait_exit(std::chrono::milliseconds limit) {
  // A cached status is returned again; a process that never started gives absent.
  if (exit_status_ || pid_ <= 0) return exit_status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A death by signal is stored as -1, which still counts as reaped.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    // A waitpid error other than EINTR gives absent, as a timeout does.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace zyr::cli::testing
