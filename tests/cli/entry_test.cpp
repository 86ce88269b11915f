// The entry in process: the top-level report, the error value and a runtime
// that cannot be built.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture_console.hpp"
#include "cli/run.hpp"
#include "config/errors.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli {
namespace {

TEST(CommandErrorForms, MessageIsQuotedAndTypedUsesItsDebugForm) {
  EXPECT_EQ(CommandError::message("Transfer not found").display(), "\"Transfer not found\"");
  EXPECT_EQ(CommandError::message("say \"hi\"\\\n\r\t\x01").display(),
            "\"say \\\"hi\\\"\\\\\\n\\r\\t\\u{1}\"");
  const config::ConfigSaveError save{config::ConfigSaveError::WriteError{"Permission denied (os error 13)"}};
  EXPECT_EQ(CommandError::typed(save).display(), "WriteError(\"Permission denied (os error 13)\")");
}

TEST(CommandErrorForms, VerbatimIsNeitherQuotedNorEscaped) {
  EXPECT_EQ(CommandError::verbatim("No API key configured. Run: ./zyr-agent-cli configure --api-key YOUR_KEY")
                .display(),
            "No API key configured. Run: ./zyr-agent-cli configure --api-key YOUR_KEY");
  EXPECT_EQ(CommandError::verbatim("say \"hi\"\\").display(), "say \"hi\"\\");
  // A verbatim error still exits with status 1, like the other forms.
  EXPECT_EQ(CommandError::verbatim("x").exit_status(), 1);
}

// A command error is written to standard error as "Error: " plus its display, with status 1. A
// ParseExit writes its text to its chosen stream and returns its own status, for example 2 for a
// parse error.
TEST(ReportOutcome, StreamsAndStatuses) {
  struct Case {
    std::string name;
    RunOutcome outcome;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"success", CommandResult{}, "", "", 0},
      {"message error", CommandResult{std::unexpected(CommandError::message("No \"PID\" file"))}, "",
       "Error: \"No \\\"PID\\\" file\"\n", 1},
      {"verbatim error", CommandResult{std::unexpected(CommandError::verbatim("No API key configured."))}, "",
       "Error: No API key configured.\n", 1},
      {"help", ParseExit{"help text\n", Stream::Stdout, 0}, "help text\n", "", 0},
      {"parse error", ParseExit{"error: x\n", Stream::Stderr, 2}, "", "error: x\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedConsole captured;
    EXPECT_EQ(report_outcome(c.outcome, captured.console), c.status);
    EXPECT_EQ(captured.out, c.out);
    EXPECT_EQ(captured.err, c.err);
  }
}

// Lost standard output: a reader that left (EPIPE) is its own choice and
// reported by nothing; any other loss (a full disk) fails a success.
TEST(ReportOutcome, LostOutputFailsOnlyWhenTheReaderDidNotLeave) {
  struct Case {
    std::string name;
    int lost;
    RunOutcome outcome;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"reader left", EPIPE, CommandResult{}, "", 0},
      {"reader left a failed command", EPIPE, CommandResult{std::unexpected(CommandError::message("x"))},
       "Error: \"x\"\n", 1},
      {"full disk", ENOSPC, CommandResult{},
       "Error: Failed to write to standard output: No space left on device (os error 28)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedConsole captured;
    // out_failure returns the errno that lost standard output. report_outcome checks it after
    // writing, so it can change the status.
    captured.console.out_failure = [&] { return c.lost; };
    EXPECT_EQ(report_outcome(c.outcome, captured.console), c.status);
    EXPECT_EQ(captured.err, c.err);
  }
}

// Only `start` runs a worker per core; a command that awaits one step after
// another gets one.
TEST(AgentMain, RuntimeThatCannotBeBuiltEndsWith101) {
  // build_runtime records the worker count it is asked for. It starts at 99, so a run that never
  // asks would still fail the check.
  for (const auto& [command, workers] : {std::pair{"status", 1U}, std::pair{"start", 0U}}) {
    SCOPED_TRACE(command);
    testing::CapturedConsole captured;
    EntryOptions options;
    unsigned asked = 99;
    options.build_runtime =
        [&asked](unsigned worker_threads) -> std::expected<std::unique_ptr<runtime::Runtime>, std::string> {
      asked = worker_threads;
      return std::unexpected("Resource temporarily unavailable (os error 11)");
    };
    options.console = captured.console;
    // A runtime that cannot be built ends with 101 before any command runs, so standard output
    // stays empty.
    EXPECT_EQ(agent_main({"zyr-agent-cli", command}, std::move(options)), 101);
    EXPECT_EQ(asked, workers);
    EXPECT_EQ(captured.out, "");
    EXPECT_EQ(captured.err, "Failed building the Runtime: Resource temporarily unavailable (os error 11)\n");
  }
}

// A configuration with no dashboard_url reports the dashboard as not configured. Passing a
// directory as the configuration path makes the load fail with a read error and exit status 1.
TEST(AgentMain, RunsTheCommandThenReports) {
  zyr::testing::TempDir temp;
  const auto path = temp / "c.toml";
  zyr::testing::write_file(path, "api_key = \"zyrsk_abcdefghijklmnop\"\napp_version = \"4.5\"\n");
  testing::CapturedConsole captured;
  EntryOptions options;
  options.console = captured.console;
  EXPECT_EQ(agent_main({"zyr-agent-cli", "status", "-c", path.string()}, std::move(options)), 0);
  EXPECT_EQ(
      captured.out,
      "ZYR Agent Status\n================\nVersion: 4.5\nDashboard: Not configured\nTelemetry: Disabled\n");
  EXPECT_EQ(captured.err, "");

  testing::CapturedConsole failing;
  // options was moved into the first call, so it is reset before its console is set again.
  options = {};
  options.console = failing.console;
  EXPECT_EQ(agent_main({"zyr-agent-cli", "status", "-c", temp.path().string()}, std::move(options)), 1);
  EXPECT_EQ(failing.err, "Error: ReadError(\"Is a directory (os error 21)\")\n");
}

}  // namespace
}  // namespace zyr::cli
