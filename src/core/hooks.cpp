/*
 * Turns hook command text into a process::Command, runs it on the blocking pool, decodes its
 * output, and maps the result to a HookOutcome. The three per-hook entry points delegate to
 * run_configured, which returns early for an absent command, builds the environment, awaits
 * run_hook and classifies the result with outcome_of. The stop pointer goes both into the
 * command's should_stop check and into that classification.
 */
#include "core/hooks.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace zyr::core {
namespace {

// Only these three characters send a command through the shell; anything else
// (tabs, quotes, ";", "$" ...) is part of a program name executed directly.
bool goes_through_shell(std::string_view command) {
  // Example: "notify.sh" runs as a program of that name, while "notify.sh now" runs through sh.
  return command.find_first_of(" |>") != std::string_view::npos;
}

process::Command command_for(std::string command, const HookEnv& env, HookStopPtr stop) {
  process::Command spawn;
  if (goes_through_shell(command)) {
    spawn.program = "sh";
    // The whole text is one argument to -c, so the shell does the splitting and quoting.
    spawn.arguments = {"-c", std::move(command)};
  } else {
    spawn.program = std::move(command);
  }
  spawn.environment = process::environment_with(env);
  spawn.stdin_source = process::Stdin::Inherit;
  spawn.output_cap_bytes = kHookOutputCapBytes;
  // An aborted job does not wait for its hook, and ends whatever the hook
  // started along with it; so does a requested stop.
  spawn.should_stop = [stop = std::move(stop)] {
    return runtime::stop_requested() || (stop && stop->requested());
  };
  // A group of its own lets the ending of the hook reach whatever it started there.
  spawn.own_process_group = true;
  return spawn;
}

// A signal leaves no exit code; the shell's convention 128 + N keeps it
// non-zero and recognisable.
std::int32_t exit_code_of(const process::ExitStatus& status) {
  switch (status.kind) {
    case process::ExitStatus::Kind::Exited:
      return status.value;
    case process::ExitStatus::Kind::Signalled:
      // Example: a hook ended by SIGTERM (15) reports 143.
      return 128 + status.value;
  }
  return status.value;
}

// Runs on the blocking pool: the wait and the decoding never hold a runtime worker.
std::expected<HookOutput, std::string> run_and_decode(const process::Command& spawn) {
  auto finished = process::run_to_completion(spawn);
  if (!finished) return std::unexpected(std::move(finished.error()));
  HookOutput output;
  output.stdout_text = text::decode_utf8_lossy(finished->stdout_bytes);
  output.stderr_text = text::decode_utf8_lossy(finished->stderr_bytes);
  output.exit_code = exit_code_of(finished->status);
  return output;
}

HookOutcome outcome_of(const std::expected<HookOutput, std::string>& result, const HookStopPtr& stop) {
  if (!result)
    return stop && stop->requested() ? HookOutcome(HookStopped{}) : HookOutcome(NotRun{result.error()});
  if (result->exit_code == 0) return NothingToReport{};
  return NonZeroExit{result->exit_code};
}

runtime::Task<HookOutcome> run_configured(std::optional<std::string> command, std::string transfer_id,
                                          std::string source_path, std::string dest_path, std::string status,
                                          std::uint64_t bytes_transferred, HookStopPtr stop) {
  // An absent command starts nothing and builds no environment.
  if (!command) co_return NothingToReport{};
  HookEnv env = build_hook_env(transfer_id, source_path, dest_path, status, bytes_transferred);
  auto result = co_await run_hook(std::move(*command), std::move(env), stop);
  co_return outcome_of(result, stop);
}

}  // namespace

HookEnv build_hook_env(std::string_view transfer_id, std::string_view source_path, std::string_view dest_path,
                       std::string_view status, std::uint64_t bytes_transferred) {
  std::string id(transfer_id);
  for (char& c : id) {
    // Only ASCII A to Z are lowered, so bytes of other characters pass unchanged whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  HookEnv env;
  env.emplace("ZYR_TRANSFER_ID", std::move(id));
  env.emplace("ZYR_SOURCE_PATH", std::string(source_path));
  env.emplace("ZYR_DEST_PATH", std::string(dest_path));
  env.emplace("ZYR_STATUS", std::string(status));
  env.emplace("ZYR_BYTES_TRANSFERRED", fmt::format("{}", bytes_transferred));
  return env;
}

runtime::Task<std::expected<HookOutput, std::string>> run_hook(std::string command, HookEnv env,
                                                               HookStopPtr stop) {
  auto spawn =
      or_out_of_memory([&] { return std::optional(command_for(std::move(command), env, std::move(stop))); },
                       [] { return std::optional<process::Command>(); });
  // An empty result from building the command is reported as the operating system's out-of-memory
  // text.
  if (!spawn) co_return std::unexpected(os_error_text(ENOMEM));
  // The command moves into the job, so it stays alive on the blocking thread until the child has
  // ended.
  auto job = [spawn = std::move(*spawn)] { return run_and_decode(spawn); };
  auto joined = co_await runtime::spawn_blocking(std::move(job));
  // A failure reported by spawn_blocking itself is passed on as its message text.
  if (!joined) co_return std::unexpected(std::move(joined.error().message));
  co_return std::move(*joined);
}

runtime::Task<HookOutcome> run_pre_transfer_hook(records::JobHooks hooks, std::string transfer_id,
                                                 std::string source_path, std::string dest_path,
                                                 HookStopPtr stop) {
  // The entry points are plain functions returning run_configured's task, whose by-value
  // parameters take the moved arguments into its own frame.
  return run_configured(std::move(hooks.pre_transfer), std::move(transfer_id), std::move(source_path),
                        std::move(dest_path), "queued", 0, std::move(stop));
}

runtime::Task<HookOutcome> run_post_transfer_hook(records::JobHooks hooks, std::string transfer_id,
                                                  std::string source_path, std::string dest_path,
                                                  std::uint64_t bytes_transferred, HookStopPtr stop) {
  return run_configured(std::move(hooks.post_transfer), std::move(transfer_id), std::move(source_path),
                        std::move(dest_path), "completed", bytes_transferred, std::move(stop));
}

runtime::Task<HookOutcome> run_on_failure_hook(records::JobHooks hooks, std::string transfer_id,
                                               std::string source_path, std::string dest_path,
                                               HookStopPtr stop) {
  return run_configured(std::move(hooks.on_failure), std::move(transfer_id), std::move(source_path),
                        std::move(dest_path), "failed", 0, std::move(stop));
}

}  // namespace zyr::core
