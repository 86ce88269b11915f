#pragma once
// The real zyr-agent-cli binary running in the background: standard output
// and standard error go to files that the test reads while the process runs,
// and the test signals it and waits for its end. A process still running when
// the object is destroyed is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::cli::testing {

// A configuration line for `start` tests whose subject is not the receiver:
// it would otherwise listen on the default port 9091 of every interface, which
// the tests that run side by side (and other programs) share.
inline const std::string kReceiverOff = "receiver_enabled = false\n";

// HOME=<home>, a plain PATH, a release-information URL on 127.0.0.1 where
// nothing listens, and the sanitizer settings of the test run.
std::vector<std::string> agent_environment(const std::filesystem::path& home);

class RunningAgent final {
 public:
  // Starts ZYR_AGENT_CLI_BINARY with `args` and exactly `env`; the output files
  // are made in `folder`. With a `wrapper` (a program and its arguments, such
  // as a shell that ignores a signal and then execs), that program is started
  // instead and given the binary's path and `args` after its own; one that
  // execs the binary keeps the pid. Fails the current test when it cannot start.
  RunningAgent(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::filesystem::path& folder, const std::vector<std::string>& wrapper = {});
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `needle`, the process ended, or
  // `limit` passed (a bound against a hung agent, not a timing assertion).
  bool wait_for_out(std::string_view needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The TCP port the agent listens on (its receiver, given port 0), once it
  // does; absent when it did not within `limit` or ended.
  std::optional<std::uint16_t> wait_for_listening_port(
      std::chrono::seconds limit = std::chrono::seconds(30)) const;
  void send_signal(int number) const;
  // The exit status once the process exited normally (-1 for a signal death),
  // or absent when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  // Exited (reaped or not) or never started.
  bool has_ended() const;

  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace zyr::cli::testing
