// The commands this build does not have yet: each does the shared first step
// (load and report the configuration) where its command reads one, then says
// plainly that it is not available.
#include <array>
#include <string_view>
#include <variant>

#include "cli/commands/commands.hpp"
#include "cli/commands/not_available.hpp"
#include "cli/config_report.hpp"

namespace zyr::cli {
namespace {

// The command's name in messages, in the order of the JobCommands variants.
constexpr std::array<std::string_view, 6> kJobNames = {"jobs create",  "jobs list",    "jobs delete",
                                                       "jobs enable", "jobs disable", "jobs run-now"};
static_assert(kJobNames.size() == std::variant_size_v<JobCommands>);

CommandResult load_then_refuse(const std::optional<std::filesystem::path>& config, std::string_view name,
                               Console& console) {
  if (auto loaded = load_command_config(config, console); !loaded) return std::unexpected(loaded.error());
  return std::unexpected(not_available(name));
}

}  // namespace

runtime::Task<CommandResult> cmd_start(command::Start args, Console& console) {
  co_return load_then_refuse(args.config, "start", console);
}

// `stop` never loads the configuration.
runtime::Task<CommandResult> cmd_stop(command::Stop /*args*/, Console& /*console*/) {
  co_return std::unexpected(not_available("stop"));
}

runtime::Task<CommandResult> cmd_list_transfers(command::ListTransfers args, Console& console) {
  co_return load_then_refuse(args.config, "list-transfers", console);
}

runtime::Task<CommandResult> cmd_jobs(command::Jobs args, Console& console) {
  const auto& config = std::visit([](const auto& job) -> const auto& { return job.config; }, args.command);
  co_return load_then_refuse(config, kJobNames[args.command.index()], console);
}

runtime::Task<CommandResult> cmd_dead_letters(command::DeadLetters args, Console& console) {
  co_return load_then_refuse(args.config, "dead-letters", console);
}

runtime::Task<CommandResult> cmd_retry(command::Retry args, Console& console) {
  co_return load_then_refuse(args.config, "retry", console);
}

}  // namespace zyr::cli
