#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/service_installer.hpp"
#include "cli/service_unit.hpp"

namespace zyr::cli {
namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

std::string_view level_note(bool user) {
  return user ? " (user-level)" : " (system-level)";
}

// The operation's text on standard output, or its error shown to the user here
// and handed on to the top-level report.
CommandResult report(const std::expected<std::string, ServiceError>& outcome, Console& console) {
  if (!outcome) {
    console.err(fmt::format("Error: {}\n", outcome.error().display()));
    return std::unexpected(CommandError::typed(outcome.error()));
  }
  console.out(fmt::format("{}\n", *outcome));
  return {};
}

}  // namespace

// `service` never loads the configuration. It is the only work of the process
// while it runs, so its file work and systemctl calls block this task directly.
runtime::Task<CommandResult> cmd_service(command::Service args, Console& console) {
  // Named first: g++ 12 mishandles temporaries holding lambdas with captures
  // inside a coroutine's co_ expressions.
  const Overloaded run{
      [&](const service_command::Install& install) {
        console.out(fmt::format("Installing systemd service{}...\n", level_note(install.user)));
        const std::string description = install.description.value_or(std::string(kDefaultServiceDescription));
        return report(install_service(description, install.binary_path, install.config_path, install.user),
                      console);
      },
      [&](const service_command::Uninstall& uninstall) {
        console.out(fmt::format("Uninstalling systemd service{}...\n", level_note(uninstall.user)));
        return report(uninstall_service(uninstall.user, console), console);
      },
      [&](const service_command::Status& status) { return report(service_status(status.user), console); },
  };
  CommandResult result = std::visit(run, args.command);
  co_return result;
}

}  // namespace zyr::cli
