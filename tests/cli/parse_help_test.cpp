// Every help text, and which requests print it where with which status.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parse_cli.hpp"
#include "cli_test_support.hpp"

namespace zyr::cli {
namespace {

using testing::argv_of;

// Help texts list entries in declaration order, with descriptions starting two spaces after the
// longest spelling; "list-transfers" is 14 characters, so every command's description starts after
// 16.
const std::string kTopHelp = R"(Headless ZYR Agent for Linux servers

Usage: zyr-agent-cli <COMMAND>

Commands:
  start           Start the agent engine (runs in foreground)
  stop            Stop a running agent
  status          Show current agent status
  list-transfers  List recent transfers
  configure       Configure initial settings
  jobs            Manage scheduled transfer jobs
  dead-letters    List dead letter transfers (failed after max retries)
  retry           Retry a dead letter transfer
  service         Manage systemd service installation
  help            Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

// The dashboard default comes from the build macro ZYR_DEFAULT_DASHBOARD_URL spliced between
// "(default: " and ")", so this text follows whatever value the build defines.
const std::string kStartHelp = std::string(R"(Start the agent engine (runs in foreground)

Usage: zyr-agent-cli start [OPTIONS]

Options:
  -c, --config <CONFIG>                Path to configuration file (default: ~/.config/zyr-agent/config.toml)
      --dashboard-url <DASHBOARD_URL>  Dashboard URL (default: )") +
                               ZYR_DEFAULT_DASHBOARD_URL +
                               ")\n"
                               "  -d, --daemon                         Run as a daemon (fork to background)\n"
                               "  -h, --help                           Print help\n";

// Short names belong to one command each: -p is --pid-file here but --protocol under jobs create.
const std::string kStopHelp = R"(Stop a running agent

Usage: zyr-agent-cli stop [OPTIONS]

Options:
  -p, --pid-file <PID_FILE>  Path to PID file (default: ~/.config/zyr-agent/zyr-agent.pid)
  -h, --help                 Print help
)";

const std::string kStatusHelp = R"(Show current agent status

Usage: zyr-agent-cli status [OPTIONS]

Options:
  -c, --config <CONFIG>  Path to configuration file (default: ~/.config/zyr-agent/config.toml)
  -h, --help             Print help
)";

// "[default: 20]" is the parser's own default, printed apart from the "(default: ...)" notes
// written into descriptions.
const std::string kListTransfersHelp = R"(List recent transfers

Usage: zyr-agent-cli list-transfers [OPTIONS]

Options:
  -c, --config <CONFIG>  Path to configuration file (default: ~/.config/zyr-agent/config.toml)
  -l, --limit <LIMIT>    Maximum number of transfers to show [default: 20]
  -h, --help             Print help
)";

// An option with no short form is indented six spaces so its long name lines up under "-c,
// --config"; the bracketed values are the same two that the error for any other value names.
const std::string kConfigureHelp = R"(Configure initial settings

Usage: zyr-agent-cli configure [OPTIONS]

Options:
      --dashboard-url <DASHBOARD_URL>        Dashboard API URL
      --api-key <API_KEY>                    Dashboard API key
      --enable-telemetry <ENABLE_TELEMETRY>  Enable telemetry [possible values: true, false]
  -c, --config <CONFIG>                      Path to configuration file (default: ~/.config/zyr-agent/config.toml)
  -h, --help                                 Print help
)";

const std::string kDeadLettersHelp = R"(List dead letter transfers (failed after max retries)

Usage: zyr-agent-cli dead-letters [OPTIONS]

Options:
  -c, --config <CONFIG>  Path to configuration file (default: ~/.config/zyr-agent/config.toml)
  -h, --help             Print help
)";

const std::string kRetryHelp = R"(Retry a dead letter transfer

Usage: zyr-agent-cli retry [OPTIONS] --transfer-id <TRANSFER_ID>

Options:
  -t, --transfer-id <TRANSFER_ID>  Transfer ID to retry
  -c, --config <CONFIG>            Path to configuration file (default: ~/.config/zyr-agent/config.toml)
  -h, --help                       Print help
)";

const std::string kServiceHelp = R"(Manage systemd service installation

Usage: zyr-agent-cli service <COMMAND>

Commands:
  install    Install systemd service
  uninstall  Uninstall systemd service
  status     Show service status
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

// install is the only service subcommand that takes paths; uninstall and status take only --user.
const std::string kServiceInstallHelp = R"(Install systemd service

Usage: zyr-agent-cli service install [OPTIONS]

Options:
      --user                       User-level installation (--user for non-root installation)
      --binary-path <BINARY_PATH>  Custom binary path (default: auto-detect)
      --config-path <CONFIG_PATH>  Custom config path (default: ~/.config/zyr-agent/config.toml)
      --description <DESCRIPTION>  Custom service description
  -h, --help                       Print help
)";

const std::string kServiceUninstallHelp = R"(Uninstall systemd service

Usage: zyr-agent-cli service uninstall [OPTIONS]

Options:
      --user  User-level installation (--user for non-root installation)
  -h, --help  Print help
)";

const std::string kServiceStatusHelp = R"(Show service status

Usage: zyr-agent-cli service status [OPTIONS]

Options:
      --user  User-level service (--user for non-root installation)
  -h, --help  Print help
)";

const std::string kJobsHelp = R"(Manage scheduled transfer jobs

Usage: zyr-agent-cli jobs <COMMAND>

Commands:
  create   Create a new scheduled transfer job
  list     List all scheduled jobs
  delete   Delete a scheduled job
  enable   Enable a scheduled job
  disable  Disable a scheduled job
  run-now  Run a job immediately
  help     Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

// "(default: 3)" from the description and "[default: 3]" from the parser both appear, and
// --encryption shows the placeholder <TYPE> rather than one derived from its name.
const std::string kJobsCreateHelp = R"(Create a new scheduled transfer job

Usage: zyr-agent-cli jobs create [OPTIONS] --source <SOURCE> --destination <DESTINATION> --schedule <SCHEDULE>

Options:
  -n, --name <NAME>                          Job name (optional, auto-generated if not provided)
  -s, --source <SOURCE>                      Source path
  -d, --destination <DESTINATION>            Destination path
  -p, --protocol <PROTOCOL>                  Transfer protocol (local, sftp, s3, azureblob) [default: local]
      --schedule <SCHEDULE>                  Cron schedule (e.g., "0 2 * * *" for daily at 2 AM)
      --enabled                              Enable the job immediately
      --max-retries <MAX_RETRIES>            Maximum number of retry attempts for transient failures (default: 3) [default: 3]
      --retry-backoff-ms <RETRY_BACKOFF_MS>  Initial backoff time in milliseconds for exponential backoff (default: 1000) [default: 1000]
      --encryption <TYPE>                    Enable in-transit encryption (aes256)
      --compression <COMPRESSION>            Compression method (none, gzip, zstd) [default: none]
  -c, --config <CONFIG>                      Path to configuration file (default: ~/.config/zyr-agent/config.toml)
  -h, --help                                 Print help
)";

const std::string kJobsListHelp = R"(List all scheduled jobs

Usage: zyr-agent-cli jobs list [OPTIONS]

Options:
  -c, --config <CONFIG>  Path to configuration file (default: ~/.config/zyr-agent/config.toml)
      --enabled          Show only enabled jobs
  -h, --help             Print help
)";

// delete, enable, disable and run-now differ only in their about text and the
// help of --id.
std::string by_id_help(const std::string& name, const std::string& about, const std::string& id_help) {
  // "-i, --id <ID>" is 13 characters and gets 10 spaces, so with the two-space indent its
  // description starts after 25 characters, the same as after "-c, --config <CONFIG>" (21) plus
  // two spaces.
  return about + "\n\nUsage: zyr-agent-cli jobs " + name +
         " [OPTIONS] --id <ID>\n\n"
         "Options:\n"
         "  -i, --id <ID>          " +
         id_help +
         "\n"
         "  -c, --config <CONFIG>  Path to configuration file (default: ~/.config/zyr-agent/config.toml)\n"
         "  -h, --help             Print help\n";
}

// Expected outcome: the help text, the stream it goes to and the exit status.
struct Case {
  std::vector<std::string> args;
  std::string text;
  Stream stream;
  int status;
};

// A help request ends parsing with a ParseExit holding the help, standard output and status 0,
// never with a parsed command.
TEST(ParseCliHelp, EveryCommandsHelpOnStandardOutputWithStatusZero) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{}, kTopHelp},
      {{"start"}, kStartHelp},
      {{"stop"}, kStopHelp},
      {{"status"}, kStatusHelp},
      {{"list-transfers"}, kListTransfersHelp},
      {{"configure"}, kConfigureHelp},
      {{"jobs"}, kJobsHelp},
      {{"jobs", "create"}, kJobsCreateHelp},
      {{"jobs", "list"}, kJobsListHelp},
      {{"jobs", "delete"}, by_id_help("delete", "Delete a scheduled job", "Job ID to delete")},
      {{"jobs", "enable"}, by_id_help("enable", "Enable a scheduled job", "Job ID to enable")},
      {{"jobs", "disable"}, by_id_help("disable", "Disable a scheduled job", "Job ID to disable")},
      {{"jobs", "run-now"}, by_id_help("run-now", "Run a job immediately", "Job ID to run")},
      {{"dead-letters"}, kDeadLettersHelp},
      {{"retry"}, kRetryHelp},
      {{"service"}, kServiceHelp},
      {{"service", "install"}, kServiceInstallHelp},
      {{"service", "uninstall"}, kServiceUninstallHelp},
      {{"service", "status"}, kServiceStatusHelp},
  };
  // An empty path yields "-h", "--help" and "help" on their own, which must all print the
  // top-level help.
  for (const auto& [path, text] : commands) {
    // `<path> -h`, `<path> --help` and `help <path>` print the same help.
    std::vector<std::vector<std::string>> requests;
    for (const char* flag : {"-h", "--help"}) {
      std::vector<std::string> args = argv_of({});
      args.insert(args.end(), path.begin(), path.end());
      args.emplace_back(flag);
      requests.push_back(args);
    }
    // The subcommand form puts "help" before the path, e.g. "help jobs create".
    std::vector<std::string> help = argv_of({"help"});
    help.insert(help.end(), path.begin(), path.end());
    requests.push_back(help);
    for (const auto& args : requests) {
      std::string joined;
      for (const std::string& arg : args) joined += arg + " ";
      SCOPED_TRACE(joined);
      auto parsed = parse_cli(args);
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), (ParseExit{text, Stream::Stdout, 0}));
    }
  }
}

// A help flag wins over everything after it and over missing required options: jobs create with
// only -s still prints its help and the later "--bogus" is never reported, and "-dh" finds the
// help flag inside a short-flag cluster.
TEST(ParseCliHelp, RequestsAndBareGroups) {
  const std::vector<Case> cases = {
      // A group given nothing more shows its help on standard error.
      {argv_of({}), kTopHelp, Stream::Stderr, 2},
      {argv_of({"jobs"}), kJobsHelp, Stream::Stderr, 2},
      {argv_of({"service"}), kServiceHelp, Stream::Stderr, 2},
      // `help` inside a group, and help requests that follow other arguments.
      {argv_of({"jobs", "help"}), kJobsHelp, Stream::Stdout, 0},
      {argv_of({"jobs", "help", "create"}), kJobsCreateHelp, Stream::Stdout, 0},
      {argv_of({"service", "help", "install"}), kServiceInstallHelp, Stream::Stdout, 0},
      {argv_of({"help"}), kTopHelp, Stream::Stdout, 0},
      {argv_of({"retry", "-h"}), kRetryHelp, Stream::Stdout, 0},
      {argv_of({"jobs", "create", "-s", "a", "--help", "--bogus"}), kJobsCreateHelp, Stream::Stdout, 0},
      {argv_of({"start", "-dh"}), kStartHelp, Stream::Stdout, 0},
      {argv_of({"list-transfers", "--limit", "5", "-h"}), kListTransfersHelp, Stream::Stdout, 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    // Each request still comes back as an error result, whether it is help on standard output or a
    // bare group's help on standard error.
    auto parsed = parse_cli(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), (ParseExit{c.text, c.stream, c.status}));
  }
}

// Help usage lines use the same last path component as error usage lines, here "agent".
TEST(ParseCliHelp, UsageNamesTheProgramByItsPath) {
  auto parsed = parse_cli({"/opt/zyr/bin/agent", "status", "--help"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().text.find("\nUsage: agent status [OPTIONS]\n"), std::string::npos);

  // A last path component that is not text leaves the command's own name.
  parsed = parse_cli({"/opt/\xff", "--help"});
  ASSERT_FALSE(parsed.has_value());
  // The whole top-level help is expected unchanged, so the bad path alters nothing else in the
  // text.
  EXPECT_EQ(parsed.error().text, kTopHelp);
}

}  // namespace
}  // namespace zyr::cli
