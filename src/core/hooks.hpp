#pragma once
// The hook runner: turns one operator-supplied hook command of a job into a
// child process, tells it which transfer it concerns through five environment
// variables, waits for it and hands back what it wrote and its exit code. It
// judges nothing (the job executor decides what a non-zero exit means), keeps no
// state between calls and writes no log lines.
//
// How a command is started: when its text holds a space, "|" or ">", it runs as
// `sh -c <text>` (sh found on PATH); otherwise the whole text, untrimmed and
// unsplit, is the program (searched on PATH when it has no "/") and gets no
// arguments. The child inherits the agent's environment (the hook variables
// replace inherited ones of the same name), working directory and standard
// input; it inherits no other descriptor, starts with default signal
// dispositions and an empty signal mask, and runs in a process group of its
// own. There is no time limit: a hook that never exits holds the task that
// awaits it until that task is aborted or the hook's HookStop is requested.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "records/job_hooks.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core {

// Variable name to value; exactly the five ZYR_* entries of build_hook_env.
using HookEnv = std::map<std::string, std::string>;

// Bytes kept of each of a hook's output streams; the pipes are drained to
// their end past it so the child never stalls, and the excess is dropped.
inline constexpr std::size_t kHookOutputCapBytes = std::size_t{1} << 20;

// A stop of the hooks of one execution that leaves the task awaiting them
// running (the work after a commit that must still be recorded): once
// requested, a running hook and every hook started later are ended as an
// abort ends them. Requested from any thread; never withdrawn.
class HookStop final {
 public:
  void request() noexcept { requested_.store(true); }
  bool requested() const noexcept { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

// Shared by whoever may request the stop and the hooks it ends; null: only an
// abort of the awaiting task ends a hook.
using HookStopPtr = std::shared_ptr<const HookStop>;

// What one finished hook process wrote and how it ended. (Named *_text because
// `stdout` and `stderr` are macros of the C library.)
struct HookOutput {
  std::string stdout_text;  // UTF-8, each ill-formed sequence replaced by U+FFFD
  std::string stderr_text;  // the same
  // The exit status code; a process ended by signal N reports 128 + N.
  std::int32_t exit_code = 0;
};

// No command is configured for the hook, or it ran and exited with 0.
struct NothingToReport {
  bool operator==(const NothingToReport&) const = default;
};
// The command ran and exited with this code (never 0).
struct NonZeroExit {
  std::int32_t exit_code = 0;
  bool operator==(const NonZeroExit&) const = default;
};
// The command could not be started or waited for.
struct NotRun {
  std::string error;  // the operating system's description, no prefix of ours
  bool operator==(const NotRun&) const = default;
};
// The hook's HookStop was requested before the command exited: its process
// group was ended.
struct HookStopped {
  bool operator==(const HookStopped&) const = default;
};
// The outcome of a per-hook operation; the captured output is not kept.
using HookOutcome = std::variant<NothingToReport, NonZeroExit, NotRun, HookStopped>;

// The hook environment: ZYR_TRANSFER_ID (`transfer_id` with its ASCII letters
// in lower case: a UUID in hyphenated lower-case form), ZYR_SOURCE_PATH,
// ZYR_DEST_PATH and ZYR_STATUS (the texts byte for byte), ZYR_BYTES_TRANSFERRED
// (decimal, no sign, no leading zeros). Cannot fail.
HookEnv build_hook_env(std::string_view transfer_id, std::string_view source_path, std::string_view dest_path,
                       std::string_view status, std::uint64_t bytes_transferred);

// Runs `command` with `env` added to the inherited environment and completes
// when the child has exited and both its output streams have ended. The error
// text is the operating system's description when no process can be started
// (program or sh missing or not executable, empty command) or when reading or
// waiting fails. A non-zero exit code is not an error. Suspends the calling task
// without blocking a runtime worker (the wait runs on the blocking pool). If the
// awaiting task is aborted, the runtime shuts down or `stop` is requested, the
// hook's whole process group (the hook and what it started there) is sent
// SIGTERM, then SIGKILL a second later; the child is reaped and its output
// dropped. Ended by `stop`, the run completes once that SIGKILL is sent, with
// the error "Operation canceled (os error 125)".
[[nodiscard]] runtime::Task<std::expected<HookOutput, std::string>> run_hook(std::string command, HookEnv env,
                                                                             HookStopPtr stop);

// The per-hook operations. Each takes its command from `hooks`; an absent
// command gives NothingToReport at once, with no environment built and no
// process started. Otherwise the hook runs with:
//   pre-transfer:  pre_transfer,  ZYR_STATUS "queued",    ZYR_BYTES_TRANSFERRED 0
//   post-transfer: post_transfer, ZYR_STATUS "completed", ZYR_BYTES_TRANSFERRED bytes_transferred
//   on-failure:    on_failure,    ZYR_STATUS "failed",    ZYR_BYTES_TRANSFERRED 0
// and `stop` as run_hook's; the result maps to HookStopped (an error once
// `stop` was requested), NotRun (any other error), NothingToReport (exit 0) or
// NonZeroExit.
runtime::Task<HookOutcome> run_pre_transfer_hook(records::JobHooks hooks, std::string transfer_id,
                                                 std::string source_path, std::string dest_path,
                                                 HookStopPtr stop);
runtime::Task<HookOutcome> run_post_transfer_hook(records::JobHooks hooks, std::string transfer_id,
                                                  std::string source_path, std::string dest_path,
                                                  std::uint64_t bytes_transferred, HookStopPtr stop);
runtime::Task<HookOutcome> run_on_failure_hook(records::JobHooks hooks, std::string transfer_id,
                                               std::string source_path, std::string dest_path,
                                               HookStopPtr stop);

}  // namespace zyr::core
