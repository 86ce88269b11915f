/*
 * Defines the command tree the parser works from. Each CommandDef holds a name, help text, options
 * and subcommands, and each OptionDef describes one option. build_cli_command makes the root and
 * fills it through build_subcommands, which adds the leaf commands, the service group and the jobs
 * group made by build_job_subcommands. The local helpers leaf and group give the two shapes a
 * command takes. Option names typed on the command line come from each id with underscores turned
 * into hyphens.
 */
#include "cli/definition.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/agent_config.hpp"

namespace zyr::cli {
namespace {

// A leaf carries options and takes no subcommand.
CommandDef leaf(std::string name, std::string about, std::vector<OptionDef> options) {
  return {.name = std::move(name), .about = std::move(about), .options = std::move(options)};
}

// A group has no options of its own: it requires a subcommand, and help is shown when it is given
// no arguments.
CommandDef group(std::string name, std::string about) {
  return {.name = std::move(name),
          .about = std::move(about),
          .subcommand_required = true,
          .help_when_no_arguments = true};
}

CommandDef start_command() {
  return leaf("start", "Start the agent engine (runs in foreground)",
              {config_option(),
               {.id = "dashboard_url",
                .value_name = "DASHBOARD_URL",
                .help = fmt::format("Dashboard URL (default: {})", config::kDefaultDashboardUrl)},
               {.id = "daemon", .short_name = 'd', .help = "Run as a daemon (fork to background)"}});
}

CommandDef configure_command() {
  return leaf("configure", "Configure initial settings",
              {{.id = "dashboard_url", .value_name = "DASHBOARD_URL", .help = "Dashboard API URL"},
               {.id = "api_key", .value_name = "API_KEY", .help = "Dashboard API key"},
               {.id = "enable_telemetry",
                .value_name = "ENABLE_TELEMETRY",
                .type = ValueType::Boolean,
                .help = "Enable telemetry"},
               config_option()});
}

CommandDef service_command() {
  // One definition is shared by install and uninstall; status builds its own, with different help
  // text.
  const OptionDef user_install = {.id = "user",
                                  .help = "User-level installation (--user for non-root installation)"};
  CommandDef service = group("service", "Manage systemd service installation");
  service.subcommands = {
      leaf("install", "Install systemd service",
           {user_install,
            {.id = "binary_path",
             .value_name = "BINARY_PATH",
             .type = ValueType::Path,
             .help = "Custom binary path (default: auto-detect)"},
            {.id = "config_path",
             .value_name = "CONFIG_PATH",
             .type = ValueType::Path,
             .help = "Custom config path (default: ~/.config/zyr-agent/config.toml)"},
            {.id = "description", .value_name = "DESCRIPTION", .help = "Custom service description"}}),
      leaf("uninstall", "Uninstall systemd service", {user_install}),
      leaf("status", "Show service status",
           {{.id = "user", .help = "User-level service (--user for non-root installation)"}}),
  };
  return service;
}

}  // namespace

// Shared by every command that reads the configuration. Its help names the default path, but the
// option itself sets no default value.
OptionDef config_option() {
  return {.id = "config",
          .short_name = 'c',
          .value_name = "CONFIG",
          .type = ValueType::Path,
          .help = "Path to configuration file (default: ~/.config/zyr-agent/config.toml)"};
}

// The id "pid_file" gives "pid-file", so the option is typed as --pid-file.
std::string OptionDef::long_name() const {
  std::string name = id;
  std::ranges::replace(name, '_', '-');
  return name;
}

std::string OptionDef::display_name() const {
  if (is_flag()) return "--" + long_name();
  // An option with a value carries its placeholder: config gives "--config <CONFIG>".
  return fmt::format("--{} <{}>", long_name(), value_name);
}

const CommandDef* CommandDef::find_subcommand(std::string_view subcommand_name) const {
  const auto found = std::ranges::find(subcommands, subcommand_name, &CommandDef::name);
  // The pointer refers into `subcommands` and stays valid only while that vector is not changed.
  return found == subcommands.end() ? nullptr : &*found;
}

CommandDef build_subcommands(CommandDef top) {
  // jobs is built apart and made a group here, then moved into the list between configure and
  // dead-letters.
  CommandDef jobs = build_job_subcommands(CommandDef{.name = "jobs"});
  jobs.subcommand_required = true;
  jobs.help_when_no_arguments = true;
  jobs.about = "Manage scheduled transfer jobs";

  top.subcommands.push_back(start_command());
  top.subcommands.push_back(
      leaf("stop", "Stop a running agent",
           {{.id = "pid_file",
             .short_name = 'p',
             .value_name = "PID_FILE",
             .type = ValueType::Path,
             .help = "Path to PID file (default: ~/.config/zyr-agent/zyr-agent.pid)"}}));
  top.subcommands.push_back(leaf("status", "Show current agent status", {config_option()}));
  // The default is kept in the definition as the text "20".
  top.subcommands.push_back(leaf("list-transfers", "List recent transfers",
                                 {config_option(),
                                  {.id = "limit",
                                   .short_name = 'l',
                                   .value_name = "LIMIT",
                                   .type = ValueType::UnsignedInt64,
                                   .default_value = "20",
                                   .help = "Maximum number of transfers to show"}}));
  top.subcommands.push_back(configure_command());
  top.subcommands.push_back(std::move(jobs));
  top.subcommands.push_back(
      leaf("dead-letters", "List dead letter transfers (failed after max retries)", {config_option()}));
  // transfer_id is marked required, so retry needs --transfer-id or -t.
  top.subcommands.push_back(leaf("retry", "Retry a dead letter transfer",
                                 {{.id = "transfer_id",
                                   .short_name = 't',
                                   .value_name = "TRANSFER_ID",
                                   .required = true,
                                   .help = "Transfer ID to retry"},
                                  config_option()}));
  top.subcommands.push_back(service_command());
  return top;
}

CommandDef build_cli_command() {
  // The root takes the same name, zyr-agent-cli, that stop compares against.
  CommandDef top = build_subcommands(CommandDef{.name = "zyr-agent-cli"});
  top.subcommand_required = true;
  top.help_when_no_arguments = true;
  top.about = "Headless ZYR Agent for Linux servers";
  return top;
}

}  // namespace zyr::cli
