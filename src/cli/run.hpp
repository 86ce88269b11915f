#pragma once
// The process entry: runtime, log output, parse, one handler, the top-level report.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_matcher.hpp"
#include "cli/command_error.hpp"
#include "cli/console.hpp"
#include "cli/model.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// How a run ends: the parser's exit (help or command-line error) or the
// handler's outcome.
using RunOutcome = std::variant<ParseExit, CommandResult>;

// The root task: installs the log output from the environment (ZYR_LOG,
// NO_COLOR; a no-op when a logger is installed already) and runs the handler
// of the command `parsed` chose (parse_cli's result), or ends with its
// ParseExit. Prints only what the handler prints; the outcome is reported by
// the caller.
runtime::Task<RunOutcome> run_cli(std::expected<Cli, ParseExit> parsed, Console& console);

// Prints the outcome and gives the exit status: a ParseExit's text on its
// stream with its status; success prints nothing and gives 0; an error prints
// "Error: {display()}\n" on standard error and gives the error's exit
// status (1, or 128 + the signal of an interrupted command). When a write to
// standard output failed, "Error: Failed to write to standard output: {}\n"
// follows on standard error and a success becomes status 1; a reader that
// closed its end of the pipe (EPIPE) is no failure and prints nothing.
int report_outcome(const RunOutcome& outcome, Console& console);

// Builds the runtime with the number of worker threads given (0: one per core).
using RuntimeBuilder =
    std::function<std::expected<std::unique_ptr<runtime::Runtime>, std::string>(unsigned worker_threads)>;

struct EntryOptions {
  // Builds the runtime. `start` runs its tasks side by side on one worker per
  // core; every other command awaits one step after another, its blocking
  // steps on the pool, and starts one worker only: a short command does not
  // pay for threads it never uses. Tests make it fail.
  RuntimeBuilder build_runtime = [](unsigned worker_threads) {
    return runtime::Runtime::build(worker_threads);
  };
  Console console = Console::standard();
};

// Parses `args` (args[0] is the program path), builds the runtime (on failure: "Failed building the Runtime:
// <cause>" on standard error and status 101), runs run_cli to completion, shuts the runtime down (tasks still
// alive are cancelled, running blocking jobs asked to stop and awaited for at most 2 s, not at all when the
// command already gave up on them), then reports the outcome and returns the exit status. When something
// still runs after that grace, the process ends there (std::_Exit with that
// status) instead of waiting for it. A command that succeeded while the reader
// of its standard output went away ends as SIGPIPE's default action ends a
// process (a shell sees status 141).
int agent_main(std::vector<std::string> args, EntryOptions options = {});

}  // namespace zyr::cli
