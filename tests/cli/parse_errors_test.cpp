// Every kind of command-line error, with its exact message; all on standard
// error with status 2.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parse_cli.hpp"
#include "cli_test_support.hpp"

namespace zyr::cli {
namespace {

using testing::argv_of;

// Usage lines as each command prints them after an error: groups show <COMMAND>, and required
// options follow [OPTIONS] in the order they are declared.
const std::string kTop = "zyr-agent-cli <COMMAND>";
const std::string kStart = "zyr-agent-cli start [OPTIONS]";
const std::string kStop = "zyr-agent-cli stop [OPTIONS]";
const std::string kStatus = "zyr-agent-cli status [OPTIONS]";
const std::string kList = "zyr-agent-cli list-transfers [OPTIONS]";
const std::string kConfigure = "zyr-agent-cli configure [OPTIONS]";
const std::string kRetry = "zyr-agent-cli retry [OPTIONS] --transfer-id <TRANSFER_ID>";
const std::string kJobs = "zyr-agent-cli jobs <COMMAND>";
const std::string kCreate =
    "zyr-agent-cli jobs create [OPTIONS] --source <SOURCE> --destination <DESTINATION> --schedule <SCHEDULE>";
const std::string kDelete = "zyr-agent-cli jobs delete [OPTIONS] --id <ID>";
const std::string kRunNow = "zyr-agent-cli jobs run-now [OPTIONS] --id <ID>";
const std::string kService = "zyr-agent-cli service <COMMAND>";
const std::string kUninstall = "zyr-agent-cli service uninstall [OPTIONS]";
const std::string kServiceStatus = "zyr-agent-cli service status [OPTIONS]";

// message builds the whole expected error text: "error: " and the problem, an optional "  tip: "
// block, the usage line and the closing hint, with blank lines between; message("x", kTop) gives
// "error: x\n\nUsage: zyr-agent-cli <COMMAND>\n\nFor more information, try '--help'.\n".
std::string message(const std::string& problem, const std::string& usage, const std::string& tip = {}) {
  std::string text = "error: " + problem + "\n\n";
  if (!tip.empty()) text += "  tip: " + tip + "\n\n";
  return text + "Usage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// The option is named by its long spelling with its value placeholder, whichever spelling was
// typed, e.g. "invalid value '1.5' for '--limit <LIMIT>': invalid digit found in string".
std::string invalid(const std::string& value, const std::string& option, const std::string& reason) {
  return "invalid value '" + value + "' for '" + option + "': " + reason;
}

// One command line and the exact text it must print.
struct Case {
  std::vector<std::string> args;
  std::string text;
};

// `jobs create` with its three required options, then `extra`.
std::vector<std::string> create_with(std::initializer_list<std::string> extra) {
  std::vector<std::string> args = argv_of({"jobs", "create", "-s", "a", "-d", "b", "--schedule", "s"});
  // extra goes after the three required options, so a fault in it is the first from the left and
  // no required option is reported missing.
  args.insert(args.end(), extra);
  return args;
}

// The unsigned --limit gives this reason for "-1" attached with "=", for " 5" with its leading
// space and for "1.5"; only plain digits pass.
const std::string kDigit = "invalid digit found in string";
// An empty value for an integer option is parsed and refused with this reason, while an empty
// value for a path option such as --config or --pid-file is reported as no value supplied.
const std::string kEmpty = "cannot parse integer from empty string";
// The cases put --max-retries in two steps: 2147483648 is read but fails the 32-bit range check
// with its own text, while 9223372036854775808 and -9223372036854775809 already fail as too large
// or too small.
const std::string kLarge = "number too large to fit in target type";
const std::string kSmall = "number too small to fit in target type";
// Every missing required option is listed under this line, one per indented line, as jobs create
// shows with one, two and three missing.
const std::string kRequired = "the following required arguments were not provided:";
// An argument that is not valid UTF-8 fails with this text alone, naming neither the value nor the
// option, while the same byte as a subcommand name is echoed as U+FFFD.
const std::string kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Some cases need a second look: "start -d x" fails on "x" because -d takes no value; "-dd"
// repeats the daemon flag inside one cluster; a tip appears only for a close name, so "stat" gets
// two suggestions, "Status" one and "frobnicate" none; "--version" and "-V" are not declared at
// all.
std::vector<Case> cases() {
  return {
      // Undeclared arguments and subcommands.
      {argv_of({"--version"}), message("unexpected argument '--version' found", kTop)},
      {argv_of({"-V"}), message("unexpected argument '-V' found", kTop)},
      {argv_of({"--"}), message("unexpected argument '--' found", kTop)},
      {argv_of({"stat"}),
       message("unrecognized subcommand 'stat'", kTop, "some similar subcommands exist: 'start', 'status'")},
      {argv_of({"Status"}),
       message("unrecognized subcommand 'Status'", kTop, "a similar subcommand exists: 'status'")},
      {argv_of({"frobnicate"}), message("unrecognized subcommand 'frobnicate'", kTop)},
      {argv_of({"\xff"}), message("unrecognized subcommand '\xEF\xBF\xBD'", kTop)},
      {argv_of({"help", "bogus"}), message("unrecognized subcommand 'bogus'", kTop)},
      {argv_of({"help", "jobs", "bogus"}), message("unrecognized subcommand 'bogus'", kJobs)},
      {argv_of({"help", "--all"}), message("unexpected argument '--all' found", kTop)},
      {argv_of({"jobs", "bogus"}), message("unrecognized subcommand 'bogus'", kJobs)},
      {argv_of({"jobs", "--config", "x"}), message("unexpected argument '--config' found", kJobs)},
      {argv_of({"service", "-u"}), message("unexpected argument '-u' found", kService)},
      {argv_of({"start", "-u", "x"}), message("unexpected argument '-u' found", kStart)},
      {argv_of({"start", "-d", "x"}), message("unexpected argument 'x' found", kStart)},
      {argv_of({"start", "--dashboard"}), message("unexpected argument '--dashboard' found", kStart,
                                                  "a similar argument exists: '--dashboard-url'")},
      {argv_of({"start", "--daemon=true"}),
       message("unexpected value 'true' for '--daemon' found; no more were expected", kStart)},
      {argv_of({"start", "--help=me"}),
       message("unexpected value 'me' for '--help' found; no more were expected", kStart)},
      {argv_of({"stop", "--config", "x"}), message("unexpected argument '--config' found", kStop)},
      {argv_of({"status", "extra"}), message("unexpected argument 'extra' found", kStatus)},
      {argv_of({"status", "-"}), message("unexpected argument '-' found", kStatus)},
      {argv_of({"status", "--"}), message("unexpected argument '--' found", kStatus)},
      {argv_of({"status", "help"}), message("unexpected argument 'help' found", kStatus)},
      {argv_of({"status", "-\xc3\xa9"}), message("unexpected argument '-\xc3\xa9' found", kStatus)},
      {argv_of({"service", "uninstall", "-u"}), message("unexpected argument '-u' found", kUninstall)},
      {argv_of({"service", "status", "--binary-path", "x"}),
       message("unexpected argument '--binary-path' found", kServiceStatus)},
      // A value beginning with "-" is never taken from the next argument.
      {argv_of({"list-transfers", "--limit", "-1"}), message("unexpected argument '-1' found", kList)},
      {create_with({"--max-retries", "-1"}), message("unexpected argument '-1' found", kCreate)},
      {argv_of({"start", "--dashboard-url", "--config", "c"}),
       message("a value is required for '--dashboard-url <DASHBOARD_URL>' but none was supplied", kStart)},
      {argv_of({"jobs", "run-now", "--id", "-h"}),
       message("a value is required for '--id <ID>' but none was supplied", kRunNow)},
      // Missing values and empty paths.
      {argv_of({"jobs", "run-now", "--id"}),
       message("a value is required for '--id <ID>' but none was supplied", kRunNow)},
      {argv_of({"jobs", "delete", "-i"}),
       message("a value is required for '--id <ID>' but none was supplied", kDelete)},
      {argv_of({"configure", "--enable-telemetry"}),
       message("a value is required for '--enable-telemetry <ENABLE_TELEMETRY>' but none was supplied",
               kConfigure)},
      {argv_of({"status", "-c", ""}),
       message("a value is required for '--config <CONFIG>' but none was supplied", kStatus)},
      {argv_of({"status", "--config="}),
       message("a value is required for '--config <CONFIG>' but none was supplied", kStatus)},
      {argv_of({"stop", "-p="}),
       message("a value is required for '--pid-file <PID_FILE>' but none was supplied", kStop)},
      // Refused values.
      {argv_of({"list-transfers", "--limit=-1"}), message(invalid("-1", "--limit <LIMIT>", kDigit), kList)},
      {argv_of({"list-transfers", "--limit", "1.5"}),
       message(invalid("1.5", "--limit <LIMIT>", kDigit), kList)},
      {argv_of({"list-transfers", "--limit", ""}), message(invalid("", "--limit <LIMIT>", kEmpty), kList)},
      {argv_of({"list-transfers", "-l", "+"}), message(invalid("+", "--limit <LIMIT>", kDigit), kList)},
      {argv_of({"list-transfers", "-l", " 5"}), message(invalid(" 5", "--limit <LIMIT>", kDigit), kList)},
      {argv_of({"list-transfers", "-l", "18446744073709551616"}),
       message(invalid("18446744073709551616", "--limit <LIMIT>", kLarge), kList)},
      {argv_of({"list-transfers", "-l", "\xff"}), message(kInvalidUtf8, kList)},
      {create_with({"--max-retries", "2147483648"}),
       message(invalid("2147483648", "--max-retries <MAX_RETRIES>",
                       "2147483648 is not in -2147483648..=2147483647"),
               kCreate)},
      {create_with({"--max-retries=-2147483649"}),
       message(invalid("-2147483649", "--max-retries <MAX_RETRIES>",
                       "-2147483649 is not in -2147483648..=2147483647"),
               kCreate)},
      {create_with({"--max-retries=-9223372036854775809"}),
       message(invalid("-9223372036854775809", "--max-retries <MAX_RETRIES>", kSmall), kCreate)},
      {create_with({"--max-retries", "9223372036854775808"}),
       message(invalid("9223372036854775808", "--max-retries <MAX_RETRIES>", kLarge), kCreate)},
      {create_with({"--max-retries=-"}),
       message(invalid("-", "--max-retries <MAX_RETRIES>", kDigit), kCreate)},
      {create_with({"--retry-backoff-ms", "1e3"}),
       message(invalid("1e3", "--retry-backoff-ms <RETRY_BACKOFF_MS>", kDigit), kCreate)},
      {create_with({"--retry-backoff-ms="}),
       message(invalid("", "--retry-backoff-ms <RETRY_BACKOFF_MS>", kEmpty), kCreate)},
      {create_with({"--retry-backoff-ms", "9223372036854775808"}),
       message(invalid("9223372036854775808", "--retry-backoff-ms <RETRY_BACKOFF_MS>", kLarge), kCreate)},
      {argv_of({"configure", "--enable-telemetry", "yes"}),
       message("invalid value 'yes' for '--enable-telemetry <ENABLE_TELEMETRY>'\n  [possible values: true, "
               "false]",
               kConfigure)},
      {argv_of({"configure", "--enable-telemetry", "True"}),
       message("invalid value 'True' for '--enable-telemetry <ENABLE_TELEMETRY>'\n  [possible values: true, "
               "false]",
               kConfigure)},
      {argv_of({"configure", "--dashboard-url", "http://\xff"}), message(kInvalidUtf8, kConfigure)},
      {argv_of({"retry", "-t", "\xfe"}), message(kInvalidUtf8, kRetry)},
      // Missing required options.
      {argv_of({"retry"}), message(kRequired + "\n  --transfer-id <TRANSFER_ID>", kRetry)},
      {argv_of({"retry", "-c", "x"}), message(kRequired + "\n  --transfer-id <TRANSFER_ID>", kRetry)},
      {argv_of({"jobs", "delete"}), message(kRequired + "\n  --id <ID>", kDelete)},
      {argv_of({"jobs", "create", "-s", "a", "-d", "b"}),
       message(kRequired + "\n  --schedule <SCHEDULE>", kCreate)},
      {argv_of({"jobs", "create", "-s", "X"}),
       message(kRequired + "\n  --destination <DESTINATION>\n  --schedule <SCHEDULE>", kCreate)},
      {argv_of({"jobs", "create"}),
       message(kRequired + "\n  --source <SOURCE>\n  --destination <DESTINATION>\n  --schedule <SCHEDULE>",
               kCreate)},
      // Repeated options, by either name.
      {argv_of({"retry", "--transfer-id", "X", "--transfer-id", "Y"}),
       message("the argument '--transfer-id <TRANSFER_ID>' cannot be used multiple times", kRetry)},
      {argv_of({"retry", "-t", "X", "--transfer-id=Y"}),
       message("the argument '--transfer-id <TRANSFER_ID>' cannot be used multiple times", kRetry)},
      {create_with({"-s", "again"}),
       message("the argument '--source <SOURCE>' cannot be used multiple times", kCreate)},
      {argv_of({"start", "-dd"}), message("the argument '--daemon' cannot be used multiple times", kStart)},
      // The first fault from the left decides.
      {argv_of({"retry", "--bogus", "-t", "x", "-t", "y"}),
       message("unexpected argument '--bogus' found", kRetry)},
      {argv_of({"list-transfers", "-l", "x", "--bogus"}),
       message(invalid("x", "--limit <LIMIT>", kDigit), kList)},
  };
}

// Every case must fail to parse, and the whole ParseExit is compared, so the text, standard error
// and status 2 all have to match.
TEST(ParseCliErrors, EachFaultGivesItsMessageOnStandardErrorWithStatusTwo) {
  for (const Case& c : cases()) {
    std::string joined;
    // The arguments joined by spaces label the failing case in the trace.
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    auto parsed = parse_cli(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), (ParseExit{c.text, Stream::Stderr, 2}));
  }
}

// The usage line takes the program name from the last component of the first argument, so
// "./bin/agent" appears as "agent" in place of zyr-agent-cli.
TEST(ParseCliErrors, UsageNamesTheProgramByItsPath) {
  auto parsed = parse_cli({"./bin/agent", "retry"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(
      parsed.error().text,
      "error: the following required arguments were not provided:\n  --transfer-id <TRANSFER_ID>\n\n"
      "Usage: agent retry [OPTIONS] --transfer-id <TRANSFER_ID>\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace zyr::cli
