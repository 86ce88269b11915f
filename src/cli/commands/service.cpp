#include <array>
#include <string_view>
#include <variant>

#include "cli/commands/commands.hpp"
#include "cli/commands/not_available.hpp"

namespace zyr::cli {
namespace {

// The command's name in messages, in the order of the ServiceCommands variants.
constexpr std::array<std::string_view, 3> kNames = {"service install", "service uninstall", "service status"};
static_assert(kNames.size() == std::variant_size_v<ServiceCommands>);

std::string_view subcommand_name(const ServiceCommands& command) {
  return kNames[command.index()];
}

}  // namespace

// `service` never loads the configuration.
runtime::Task<CommandResult> cmd_service(command::Service args, Console& /*console*/) {
  co_return std::unexpected(not_available(subcommand_name(args.command)));
}

}  // namespace zyr::cli
