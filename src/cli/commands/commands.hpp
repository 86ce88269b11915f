#pragma once
// One handler per top-level subcommand. Each runs in the root task, writes its
// user-facing lines to `console` and returns its outcome; none ends the process.
// Parameters are taken by value: the console outlives every handler.

#include "cli/command_error.hpp"
#include "cli/console.hpp"
#include "cli/model.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

runtime::Task<CommandResult> cmd_start(command::Start args, Console& console);
runtime::Task<CommandResult> cmd_stop(command::Stop args, Console& console);
runtime::Task<CommandResult> cmd_status(command::Status args, Console& console);
runtime::Task<CommandResult> cmd_list_transfers(command::ListTransfers args, Console& console);
runtime::Task<CommandResult> cmd_configure(command::Configure args, Console& console);
runtime::Task<CommandResult> cmd_jobs(command::Jobs args, Console& console);
runtime::Task<CommandResult> cmd_dead_letters(command::DeadLetters args, Console& console);
runtime::Task<CommandResult> cmd_retry(command::Retry args, Console& console);
runtime::Task<CommandResult> cmd_service(command::Service args, Console& console);

}  // namespace zyr::cli
