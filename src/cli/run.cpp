#include "cli/run.hpp"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/parse_cli.hpp"
#include "cli/process_end.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/runtime/process_signals.hpp"
#include "util/temporary_file.hpp"

namespace zyr::cli {
namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Returns the handler's task without awaiting it; every handler takes its
// arguments by value, so the task owns them.
runtime::Task<CommandResult> handler_for(Commands command, Console& console) {
  return std::visit(Overloaded{
                        [&](command::Start& c) { return cmd_start(std::move(c), console); },
                        [&](command::Stop& c) { return cmd_stop(std::move(c), console); },
                        [&](command::Status& c) { return cmd_status(std::move(c), console); },
                        [&](command::ListTransfers& c) { return cmd_list_transfers(std::move(c), console); },
                        [&](command::Configure& c) { return cmd_configure(std::move(c), console); },
                        [&](command::Jobs& c) { return cmd_jobs(std::move(c), console); },
                        [&](command::DeadLetters& c) { return cmd_dead_letters(std::move(c), console); },
                        [&](command::Retry& c) { return cmd_retry(std::move(c), console); },
                        [&](command::Service& c) { return cmd_service(std::move(c), console); },
                    },
                    command);
}

// What the root task ends with when an exception escapes it: a defect, reported
// like any other command error instead of ending the process abruptly.
CommandResult unexpected_failure(std::string_view cause) {
  return std::unexpected(CommandError::message(fmt::format("Unexpected failure: {}", cause)));
}

// Ends the process as SIGPIPE's default action does. The process ignores
// SIGPIPE so that a failed write can be dropped; the default action is what a
// shell expects of a command whose reader left.
[[noreturn]] void end_as_by_closed_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

int finish(const RunOutcome& outcome, Console& console) {
  const int status = report_outcome(outcome, console);
  if (status == 0 && console.out_failure && console.out_failure() == EPIPE) end_as_by_closed_pipe();
  return status;
}

}  // namespace

runtime::Task<RunOutcome> run_cli(std::expected<Cli, ParseExit> parsed, Console& console) {
  log::install_from_environment();
  if (!parsed) co_return RunOutcome{std::move(parsed.error())};
  auto handler = handler_for(std::move(parsed->command), console);
  CommandResult result = co_await std::move(handler);
  co_return RunOutcome{std::move(result)};
}

int report_outcome(const RunOutcome& outcome, Console& console) {
  const int status = [&] {
    if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
      (exit->stream == Stream::Stdout ? console.out : console.err)(exit->text);
      return exit->status;
    }
    const auto& result = std::get<CommandResult>(outcome);
    if (result) return 0;
    if (!result.error().display().empty()) console.err(fmt::format("Error: {}\n", result.error().display()));
    return result.error().exit_status();
  }();
  // Output that never arrived is no success (`status > /dev/full`), except
  // for a reader that went away (`jobs list | head`): that is its choice.
  const int lost = console.out_failure ? console.out_failure() : 0;
  if (lost == 0 || lost == EPIPE) return status;
  console.err(fmt::format("Error: Failed to write to standard output: {}\n", os_error_text(lost)));
  return status == 0 ? 1 : status;
}

int agent_main(std::vector<std::string> args, EntryOptions options) {
  RunOutcome outcome;
  {
    auto parsed = parse_cli(std::move(args));
    const bool runs_side_by_side = parsed && std::holds_alternative<command::Start>(parsed->command);
    // `start` takes SIGINT and SIGTERM in hand in its first step; until then
    // they wait, blocked here and on every thread of the runtime (which
    // inherit this thread's mask), instead of taking the action the process
    // inherited: an ignored SIGINT, a SIGTERM that ends it without its
    // shutdown. Its listener stays until the runtime is gone; this thread,
    // the last, keeps them blocked until the process ends, so that no later
    // signal ends it by the default action.
    if (runs_side_by_side) runtime::hold_shutdown_signals();
    auto runtime = options.build_runtime(runs_side_by_side ? 0 : 1);
    if (!runtime) {
      options.console.err(fmt::format("Failed building the Runtime: {}\n", runtime.error()));
      return 101;
    }
    try {
      outcome = (*runtime)->block_on(run_cli(std::move(parsed), options.console));
    } catch (const std::exception& e) {
      outcome = unexpected_failure(e.what());
    } catch (...) {
      outcome = unexpected_failure("unknown exception");
    }
    // Work the command left running (a transfer past the shutdown timeout, a
    // hook) is asked to stop; what does not stop within the grace is not waited
    // for: the process ends without it. Work that the command already gave up
    // on is not waited for a second time.
    const auto grace = abandoned_work_reported() ? std::chrono::milliseconds(0) : kExitGrace;
    if (!(*runtime)->shut_down_within(grace)) {
      report_abandoned_work();
      // The abandoned work's destructors never run: its files go here.
      files::discard_temporaries_in_flight();
      const int status = finish(outcome, options.console);
      std::_Exit(status);
    }
  }
  return finish(outcome, options.console);
}

}  // namespace zyr::cli
