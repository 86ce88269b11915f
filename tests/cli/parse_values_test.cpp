// Argument vectors that parse, and the Cli value each gives.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parse_cli.hpp"
#include "cli_test_support.hpp"

namespace zyr::cli {
namespace {

using testing::argv_of;
using Path = std::filesystem::path;

// The Create value a minimal `jobs create` must give: protocol "local" and compression "none" are
// what the parser yields when those options are absent, and every other field keeps its default
// from job_command::Create.
job_command::Create create(std::string source, std::string destination, std::string schedule) {
  job_command::Create c;
  c.source = std::move(source);
  c.destination = std::move(destination);
  c.protocol = "local";
  c.schedule = std::move(schedule);
  c.compression = "none";
  return c;
}

// Puts the id and the optional config path in ById's field order; it is shared by delete, enable,
// disable and run-now.
job_command::ById by_id(std::string id, std::optional<Path> config = std::nullopt) {
  return {std::move(id), std::move(config)};
}

// One argument vector, as built by argv_of, and the command that parse_cli must produce from it.
struct Case {
  std::vector<std::string> args;
  Commands expected;
};

// The table covers long and short options, values given with `=` (`--config=a=b` splits at the
// first `=`), short values attached with or without `=`, clustered short flags where the last one
// takes the value (`-dc /c.toml`, `-ir`), empty values, and the list-transfers limit, which
// defaults to 20, accepts a leading `+` and reaches the largest 64-bit unsigned value. A value
// that starts with `-` is given with `=`, as in `--dashboard-url=-x`.
std::vector<Case> cases() {
  std::vector<Case> all = {
      {argv_of({"start"}), command::Start{}},
      {argv_of({"start", "-c", "/etc/agent.toml", "-d"}),
       command::Start{Path("/etc/agent.toml"), std::nullopt, true}},
      {argv_of({"start", "--dashboard-url", "https://d.example/"}),
       command::Start{std::nullopt, "https://d.example/", false}},
      {argv_of({"start", "--dashboard-url", ""}), command::Start{std::nullopt, "", false}},
      {argv_of({"start", "--dashboard-url=-x", "--config=a=b"}), command::Start{Path("a=b"), "-x", false}},
      {argv_of({"start", "-dc", "/c.toml"}), command::Start{Path("/c.toml"), std::nullopt, true}},
      {argv_of({"start", "-c/c.toml"}), command::Start{Path("/c.toml"), std::nullopt, false}},
      {argv_of({"start", "-c=/c.toml"}), command::Start{Path("/c.toml"), std::nullopt, false}},
      {argv_of({"start", "-c", "\xff\xfe.toml"}), command::Start{Path("\xff\xfe.toml"), std::nullopt, false}},
      {argv_of({"stop"}), command::Stop{}},
      {argv_of({"stop", "-p", "/run/a.pid"}), command::Stop{Path("/run/a.pid")}},
      {argv_of({"stop", "--pid-file", "/run/a.pid"}), command::Stop{Path("/run/a.pid")}},
      {argv_of({"status"}), command::Status{}},
      {argv_of({"status", "--config", "x.toml"}), command::Status{Path("x.toml")}},
      {argv_of({"list-transfers"}), command::ListTransfers{std::nullopt, 20}},
      {argv_of({"list-transfers", "-l", "5"}), command::ListTransfers{std::nullopt, 5}},
      {argv_of({"list-transfers", "--limit", "+5"}), command::ListTransfers{std::nullopt, 5}},
      {argv_of({"list-transfers", "-l0"}), command::ListTransfers{std::nullopt, 0}},
      {argv_of({"list-transfers", "--limit=18446744073709551615", "-c", "c"}),
       command::ListTransfers{Path("c"), 18446744073709551615ULL}},
      {argv_of({"configure"}), command::Configure{}},
      {argv_of({"configure", "--enable-telemetry", "true"}),
       command::Configure{std::nullopt, std::nullopt, true, std::nullopt}},
      {argv_of({"configure", "--enable-telemetry=false"}),
       command::Configure{std::nullopt, std::nullopt, false, std::nullopt}},
      {argv_of({"configure", "--dashboard-url", "http://h/", "--api-key", "zyrpk_abc", "-c", "p"}),
       command::Configure{"http://h/", "zyrpk_abc", std::nullopt, Path("p")}},
      {argv_of({"configure", "--api-key", ""}),
       command::Configure{std::nullopt, "", std::nullopt, std::nullopt}},
      {argv_of({"dead-letters"}), command::DeadLetters{}},
      {argv_of({"dead-letters", "-c", "d.toml"}), command::DeadLetters{Path("d.toml")}},
      {argv_of({"retry", "-t", "abc"}), command::Retry{"abc", std::nullopt}},
      {argv_of({"retry", "--config", "r", "--transfer-id", "x y"}), command::Retry{"x y", Path("r")}},
      {argv_of({"service", "install"}), command::Service{service_command::Install{}}},
      {argv_of({"service", "install", "--user", "--binary-path", "/usr/local/bin/agent", "--description",
                "Agent"}),
       command::Service{service_command::Install{true, Path("/usr/local/bin/agent"), std::nullopt, "Agent"}}},
      {argv_of({"service", "install", "--config-path", "/etc/c.toml"}),
       command::Service{service_command::Install{false, std::nullopt, Path("/etc/c.toml"), std::nullopt}}},
      {argv_of({"service", "uninstall"}), command::Service{service_command::Uninstall{false}}},
      {argv_of({"service", "uninstall", "--user"}), command::Service{service_command::Uninstall{true}}},
      {argv_of({"service", "status", "--user"}), command::Service{service_command::Status{true}}},
      {argv_of({"jobs", "list"}), command::Jobs{job_command::List{std::nullopt, false}}},
      {argv_of({"jobs", "list", "--enabled", "-c", "j"}), command::Jobs{job_command::List{Path("j"), true}}},
      {argv_of({"jobs", "delete", "-i", "abc"}), command::Jobs{job_command::Delete{by_id("abc")}}},
      {argv_of({"jobs", "enable", "--id", "e", "-c", "c"}),
       command::Jobs{job_command::Enable{by_id("e", Path("c"))}}},
      {argv_of({"jobs", "disable", "--id=d"}), command::Jobs{job_command::Disable{by_id("d")}}},
      {argv_of({"jobs", "run-now", "-ir"}), command::Jobs{job_command::RunNow{by_id("r")}}},
      {argv_of({"jobs", "create", "--source", "a", "--destination", "b", "--schedule", "0 2 * * *"}),
       command::Jobs{create("a", "b", "0 2 * * *")}},
  };

  // Cases that set more fields than create() does are built field by field and appended after the
  // braced list.
  job_command::Create full = create("a", "b", "0 2 * * *");
  full.protocol = "sftp";
  full.name = "N";
  full.enabled = true;
  // Under `jobs create`, `-d` is the destination and `-p` the protocol, while under `start`, `-d`
  // is the daemon flag.
  all.push_back({argv_of({"jobs", "create", "-s", "a", "-d", "b", "--schedule", "0 2 * * *", "-p", "sftp",
                          "-n", "N", "--enabled"}),
                 command::Jobs{full}});

  job_command::Create numbers = create("a", "b", "s");
  // Negative numbers are passed in the `=` form, so the leading `-` is read as the value and not
  // as an option.
  numbers.max_retries = -1;
  numbers.retry_backoff_ms = -5;
  all.push_back({argv_of({"jobs", "create", "-s", "a", "-d", "b", "--schedule", "s", "--max-retries=-1",
                          "--retry-backoff-ms=-5"}),
                 command::Jobs{numbers}});

  job_command::Create edges = create("a", "b", "s");
  // The smallest 32-bit value for max_retries, and a zero backoff given as a separate argument;
  // options come in an order different from create()'s fields.
  edges.max_retries = -2147483648;
  edges.retry_backoff_ms = 0;
  edges.protocol = "s3";
  edges.compression = "zstd";
  edges.encryption = "aes256";
  all.push_back({argv_of({"jobs", "create", "--protocol", "s3", "--compression", "zstd", "-s", "a", "-d", "b",
                          "--schedule", "s", "--max-retries=-2147483648", "--retry-backoff-ms", "0",
                          "--encryption", "aes256"}),
                 command::Jobs{edges}});

  job_command::Create extremes = create("a", "b", "s");
  extremes.max_retries = 2147483647;
  // The smallest 64-bit value is written as -9223372036854775807LL - 1 because the literal
  // 9223372036854775808 does not fit in long long before the minus sign is applied.
  extremes.retry_backoff_ms = -9223372036854775807LL - 1;
  // `-sa` and `-db` attach short values directly, and a leading `+` is accepted for the largest
  // 32-bit value.
  all.push_back({argv_of({"jobs", "create", "-sa", "-db", "--schedule=s", "--max-retries", "+2147483647",
                          "--retry-backoff-ms=-9223372036854775808"}),
                 command::Jobs{extremes}});
  return all;
}

TEST(ParseCli, ArgumentVectorsGiveTheirCommands) {
  for (const Case& c : cases()) {
    std::string joined;
    // The joined arguments only label the trace, so the trailing space does no harm.
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    auto parsed = parse_cli(c.args);
    // ASSERT returns from the whole test, so the first vector that fails to parse stops the later
    // cases from being checked; the parser's error text is printed.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(parsed->command, c.expected);
  }
}

TEST(ParseCli, ProgramPathMayBeAnyBytesOrMissing) {
  // The lists are passed without argv_of, so their first element is in the program path position:
  // an ordinary path, a raw byte and an empty string must all give the same Status command.
  const std::vector<std::vector<std::string>> argument_lists = {
      {"/usr/local/bin/agent", "status"}, {"\xff", "status"}, {"", "status"}};
  for (const auto& args : argument_lists) {
    SCOPED_TRACE(args.front());
    auto parsed = parse_cli(args);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->command, Commands{command::Status{}});
  }
}

}  // namespace
}  // namespace zyr::cli
