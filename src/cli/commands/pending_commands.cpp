// The start command, which this build does not have yet: it does the shared
// first step (load and report the configuration), then says plainly that it is
// not available.
#include "cli/commands/commands.hpp"
#include "cli/commands/not_available.hpp"
#include "cli/config_report.hpp"

namespace zyr::cli {

runtime::Task<CommandResult> cmd_start(command::Start args, Console& console) {
  if (auto loaded = load_command_config(args.config, console); !loaded) co_return std::unexpected(loaded.error());
  co_return std::unexpected(not_available("start"));
}

}  // namespace zyr::cli
