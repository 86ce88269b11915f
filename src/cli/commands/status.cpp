#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/config_report.hpp"

namespace zyr::cli {

// Reads nothing but the configuration file and contacts nothing; the built-in
// dashboard URL is deliberately not shown for an absent dashboard_url.
runtime::Task<CommandResult> cmd_status(command::Status args, Console& console) {
  auto loaded = load_command_config(args.config, console);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const config::AgentConfig& config = loaded->config;
  console.out(fmt::format("ZYR Agent Status\n================\nVersion: {}\nDashboard: {}\nTelemetry: {}\n",
                          config.app_version, config.dashboard_url.value_or("Not configured"),
                          config.telemetry_enabled.value_or(false) ? "Enabled" : "Disabled"));
  co_return CommandResult{};
}

}  // namespace zyr::cli
