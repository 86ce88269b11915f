// The process entry as a user meets it: streams and exit statuses of the real binary.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_binary.hpp"

namespace zyr::cli {
namespace {

using testing::AgentBinary;

TEST(AgentBinaryEntry, HelpErrorsAndStatuses) {
  AgentBinary agent;
  auto help = agent.run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(
      help.out.starts_with("Headless ZYR Agent for Linux servers\n\nUsage: zyr-agent-cli <COMMAND>\n"))
      << help.out;
  EXPECT_EQ(help.err, "");

  auto bare = agent.run({});
  EXPECT_EQ(bare.exit_status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help.out);

  auto jobs = agent.run({"jobs"});
  EXPECT_EQ(jobs.exit_status, 2);
  EXPECT_TRUE(jobs.err.starts_with("Manage scheduled transfer jobs\n")) << jobs.err;

  auto wrong = agent.run({"stat"});
  EXPECT_EQ(wrong.exit_status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_TRUE(wrong.err.starts_with("error: unrecognized subcommand 'stat'\n")) << wrong.err;
}

TEST(AgentBinaryEntry, InvalidConfigurationStopsEveryCommandThatLoadsIt) {
  AgentBinary agent;
  std::filesystem::create_directories(agent.default_config().parent_path());
  zyr::testing::write_file(agent.default_config(),
                           "dashboard_url = \"https://dash.example\"\napi_key = \"\"\napp_version = \"1\"\n"
                           "bandwidth_limit_mbps = 100\n");
  const std::string report =
      "Configuration validation failed:\n"
      "  - api_key is required and must be at least 16 characters\n"
      "\n"
      "Warnings:\n"
      "  - log_level is not set, using default (info)\n"
      "Error: ValidationErrors { errors: [InvalidApiKey], warnings: [LogLevelNotSet] }\n";
  const std::vector<std::vector<std::string>> loading = {
      // Refused at the configuration, before it would need kReceiverOff.
      {"start"},
      {"status"},
      {"list-transfers"},
      {"dead-letters"},
      {"retry", "-t", "x"},
      {"jobs", "list"},
      {"jobs", "create", "-s", "a", "-d", "b", "--schedule", "* * * * *"},
      {"jobs", "run-now", "-i", "x"}};
  for (const auto& args : loading) {
    SCOPED_TRACE(args.front());
    auto run = agent.run(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, report);
  }
  // stop and service never read the configuration.
  auto stop = agent.run({"stop"});
  EXPECT_EQ(stop.exit_status, 0);
  EXPECT_EQ(stop.err, "");
  // The service command gets as far as its own first check.
  auto service = agent.run({"service", "install", "--user", "--binary-path", "/nonexistent/agent"});
  EXPECT_EQ(service.exit_status, 1);
  EXPECT_EQ(service.err,
            "Error: Invalid path: Binary not found: /nonexistent/agent\n"
            "Error: InvalidPath(\"Binary not found: /nonexistent/agent\")\n");
}

TEST(AgentBinaryEntry, UnparsableLogFilterIsReportedAndTheOutputStaysTheSame) {
  AgentBinary agent;
  agent.set_env("ZYR_LOG=zyr_agent_cli=loud");
  auto run = agent.run({"status"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.err.starts_with("Ignoring ZYR_LOG=\"zyr_agent_cli=loud\": ")) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line only: " << run.err;
  EXPECT_TRUE(run.out.starts_with("ZYR Agent Status\n")) << run.out;
}

// Standard output that cannot take the text (a full disk) is a failure, not a
// silent success.
TEST(AgentBinaryEntry, OutputThatCannotBeWrittenFailsTheCommand) {
  const std::vector<std::vector<std::string>> commands = {{"status"}, {"--help"}, {"jobs", "list"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    AgentBinary agent;
    agent.set_env("ZYR_LOG=off");
    auto run = agent.run_under({"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh"}, args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.err.ends_with(
        "Error: Failed to write to standard output: No space left on device (os error 28)\n"))
        << run.err;
  }
}

// A reader that closed its end of the pipe (`jobs list | head -n 1`) ends the
// command quietly, as SIGPIPE would have: a shell sees status 141.
TEST(AgentBinaryEntry, OutputWhoseReaderLeftEndsTheCommandAsSigpipeDoes) {
  // Standard output becomes a pipe whose read end is closed before the binary starts.
  const std::vector<std::string> closed_pipe = {
      "/usr/bin/python3", "-c",
      "import os, sys\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\nos.execv(sys.argv[1], sys.argv[1:])"};
  const std::vector<std::vector<std::string>> commands = {{"--help"}, {"status"}, {"jobs", "list"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.back());
    AgentBinary agent;
    agent.set_env("ZYR_LOG=off");
    auto run = agent.run_under(closed_pipe, args);
    EXPECT_EQ(run.exit_status, -1);
    EXPECT_EQ(run.end_signal, SIGPIPE);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace zyr::cli
