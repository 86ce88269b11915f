#pragma once
// Child processes: start one program with posix_spawn, capture its standard
// output and standard error through pipes drained concurrently, and wait for it
// through a pidfd, so that only our own child is ever reaped.
//
// The child gets exactly the descriptors 0, 1 and 2 (every other descriptor of
// the agent is closed in it, whatever its close-on-exec flag), default
// dispositions for every signal and an empty signal mask, whatever the agent
// ignores or blocks. It runs in the agent's working directory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zyr::process {

enum class Stdin : std::uint8_t {
  Inherit,  // the agent's own standard input
  Null,     // /dev/null
};

struct Command {
  // Searched for in the agent's PATH when it holds no "/"; used as argv[0].
  std::string program;
  // argv[1] and onwards.
  std::vector<std::string> arguments;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
  Stdin stdin_source = Stdin::Null;
  // Bytes kept of each output stream; the rest is read and dropped, so a child
  // that writes more never stalls on a full pipe. Default 1 MiB.
  std::size_t output_cap_bytes = std::size_t{1} << 20;
  // Asked every 100 ms while the child runs, on the calling thread; once it
  // answers true the child is sent SIGTERM, then SIGKILL after a second, and
  // the run ends with "Operation canceled (os error 125)" once it is reaped.
  // Empty: the child runs to its end.
  std::function<bool()> should_stop;
  // Starts the child in a process group of its own (the child's pid is the
  // group's id), and a stop signals that whole group: what the child started
  // ends with it, and the run ends only after the group's SIGKILL. False: the
  // child stays in the agent's group and a stop signals the child alone.
  bool own_process_group = false;
};

// How the child ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signalled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the number of the signal that ended it
  bool operator==(const ExitStatus&) const = default;
};

struct Output {
  std::string stdout_bytes;  // at most output_cap_bytes
  std::string stderr_bytes;  // at most output_cap_bytes
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  ExitStatus status;
};

// The agent's current environment with `overrides` set: inherited entries whose
// name is overridden are dropped and every override is appended.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

// Starts the child, reads both of its output streams to their end and waits for
// it to exit. Streams that processes left running by the child still hold open
// are read for one second after the child has exited, then closed: the output
// is what came until then, with the child's own exit status. Blocks the
// calling thread: from a task, call it through runtime::spawn_blocking. The error is the operating system's
// text (os_error_text) of the step that failed: "No such file or directory (os error 2)" for a program that
// is not found, an empty program included. When reading fails after the start, the child (its group, with
// own_process_group) is sent SIGKILL and waited for, so the failure comes at once and the child never lingers
// as a zombie. May throw std::bad_alloc.
[[nodiscard]] std::expected<Output, std::string> run_to_completion(const Command& command);

}  // namespace zyr::process
