#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/listing.hpp"
#include "cli/pid.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"

namespace zyr::cli {
namespace {

constexpr std::string_view kAgentProgram = "zyr-agent-cli";

// The kernel's upper bound on process ids; 4194304 (the largest it allows)
// when the file cannot be read.
std::uint32_t pid_max() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  std::uint32_t value = 0;
  if (file >> value && value > 0) return value;
  return 4194304;
}

// The name the kernel keeps for a process (its comm, at most 15 bytes): the
// name it was started under, even after its executable was replaced. Absent for
// a process that is gone.
std::optional<std::string> process_name(const std::string& proc) {
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

// The file name of the executable of a process, without the " (deleted)" mark
// of a replaced binary; its process name when the link cannot be read.
std::optional<std::string> program_name(const std::string& proc) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec) return process_name(proc);
  std::string name = exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

// True when the process runs this very program: its executable is the file
// this process runs (the same device and inode, under whatever name or link it
// was started), or it carries this process's own name (started before an
// upgrade replaced the binary). Any other process is foreign.
bool runs_this_program(const std::string& proc) {
  struct stat ours {};
  struct stat theirs {};
  if (::stat("/proc/self/exe", &ours) == 0 && ::stat((proc + "/exe").c_str(), &theirs) == 0 &&
      ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino) {
    return true;
  }
  const auto own = process_name("/proc/self");
  return own && process_name(proc) == own;
}

// Sends SIGINT to `pid` once it is known to be a running agent other than
// this process. The error says why nothing was signalled.
std::expected<void, std::string> signal_agent(std::uint32_t pid) {
  const std::uint32_t highest = pid_max();
  if (pid < 1 || pid > highest)
    return std::unexpected(
        fmt::format("PID {} is outside the range of process ids (1 to {}); no signal sent", pid, highest));
  if (static_cast<long>(pid) == static_cast<long>(::getpid()))
    return std::unexpected(fmt::format("PID {} is this stop command itself; no signal sent", pid));
  // A pidfd names one process for good, so a pid that is reused after the check
  // below cannot redirect the signal to another process.
  files::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (process.get() < 0)
    return std::unexpected(
        fmt::format("No running process has PID {} ({}); no signal sent", pid, os_error_text(errno)));
  // Checked after the pidfd is open: if `pid` is reused in between, the check
  // sees the new process while the pidfd still names the old, dead one, and
  // the signal below fails instead of reaching the newcomer.
  const std::string proc = fmt::format("/proc/{}", pid);
  const auto name = program_name(proc);
  if (!name) return std::unexpected(fmt::format("No running process has PID {}; no signal sent", pid));
  if (!runs_this_program(proc))
    return std::unexpected(fmt::format("Process {} is {}, not {}; no signal sent", pid,
                                       text_for_terminal(*name), kAgentProgram));
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGINT, nullptr, 0) != 0)
    return std::unexpected(fmt::format("Failed to signal PID {}: {}", pid, os_error_text(errno)));
  return {};
}

}  // namespace

// Loads no configuration. The file is only read; the agent removes it itself.
runtime::Task<CommandResult> cmd_stop(command::Stop args, Console& console) {
  const std::filesystem::path path = pid_file_path(args.pid_file);
  const auto place = secure_pid_file(path, !args.pid_file);
  if (!place) co_return std::unexpected(CommandError::message(place.error()));
  const auto pid = *place ? read_pid_file((*place)->folder, (*place)->name)
                          : std::expected<std::optional<std::uint32_t>, std::string>();
  if (!pid) co_return std::unexpected(CommandError::message(pid.error()));
  if (!*pid) {
    console.out(fmt::format("No PID file found at {}\n", path.string()));
    console.out("Agent may not be running or was started without PID tracking.\n");
    co_return CommandResult{};
  }
  console.out(fmt::format("Sending graceful shutdown signal to agent (PID {})...\n", **pid));
  if (auto sent = signal_agent(**pid); !sent) co_return std::unexpected(CommandError::message(sent.error()));
  console.out("Signal sent; the agent shuts down gracefully.\n");
  co_return CommandResult{};
}

}  // namespace zyr::cli
