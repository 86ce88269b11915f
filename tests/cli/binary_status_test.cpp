// `status` run by the real binary against real configuration files.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_binary.hpp"
#include "cli/command_error.hpp"
#include "config/config_file.hpp"

namespace zyr::cli {
namespace {

using testing::AgentBinary;
using zyr::testing::write_file;

// Every loaded file must pass validation, which needs a usable API key.
const std::string kKeyLine = "api_key = \"zyrpk_abcdefghijklmnop\"\n";

std::string status_text(const std::string& version, const std::string& dashboard,
                        const std::string& telemetry) {
  return "ZYR Agent Status\n================\nVersion: " + version + "\nDashboard: " + dashboard +
         "\nTelemetry: " + telemetry + "\n";
}

TEST(StatusCommand, ShowsTheConfiguration) {
  struct Case {
    std::string name;
    std::string toml;  // empty: no file
    std::string out;
  };
  // With no file, the output shows version 0.6.1, the build's default dashboard URL and telemetry
  // Enabled. A file that sets only the version and key shows "Not configured" and "Disabled"
  // instead, so keys left out of a file do not take the no-file values.
  const std::vector<Case> cases = {
      {"no file: the default record", "", status_text("0.6.1", ZYR_DEFAULT_DASHBOARD_URL, "Enabled")},
      {"only version and key", kKeyLine + "app_version = \"1.2.3\"\n",
       status_text("1.2.3", "Not configured", "Disabled")},
      {"telemetry off",
       kKeyLine + "app_version = \"2\"\ntelemetry_enabled = false\ndashboard_url = \"http://d:8/\"\n",
       status_text("2", "http://d:8/", "Disabled")},
      {"everything set",
       "dashboard_url = \"https://dash.example\"\napi_key = \"zyrpk_abcdefghijklmnop\"\n"
       "telemetry_enabled = true\napp_version = \"3.0\"\nbandwidth_limit_mbps = 10\nlog_level = \"info\"\n",
       status_text("3.0", "https://dash.example", "Enabled")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    // A fresh agent home may lack the folder of the default configuration, so it is created before
    // the file is written.
    if (!c.toml.empty()) {
      std::filesystem::create_directories(agent.default_config().parent_path());
      write_file(agent.default_config(), c.toml);
    }
    auto run = agent.run({"status"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    // The default file exists afterwards only when the case wrote it, so `status` creates no
    // configuration of its own.
    EXPECT_EQ(std::filesystem::exists(agent.default_config()), !c.toml.empty()) << "status writes nothing";
  }
}

// Both files exist and both would pass validation, so the output's version "other" shows that
// `--config` replaced the default path.
TEST(StatusCommand, ExplicitConfigPathWins) {
  AgentBinary agent;
  std::filesystem::create_directories(agent.default_config().parent_path());
  write_file(agent.default_config(), kKeyLine + "app_version = \"default\"\n");
  const auto other = agent.temp() / "other.toml";
  write_file(other, kKeyLine + "app_version = \"other\"\n");
  auto run = agent.run({"status", "--config", other.string()});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, status_text("other", "Not configured", "Disabled"));
}

// An empty api_key fails validation and the missing log_level adds a warning. The run exits with
// 1, prints nothing on stdout, and puts the readable lists on stderr, followed by a final Error
// line naming both variants.
TEST(StatusCommand, InvalidConfigurationIsReportedWithItsLists) {
  AgentBinary agent;
  const auto path = agent.temp() / "invalid.toml";
  write_file(path,
             "dashboard_url = \"https://dash.example\"\napi_key = \"\"\napp_version = \"1\"\n"
             "bandwidth_limit_mbps = 100\n");
  auto run = agent.run({"status", "-c", path.string()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Configuration validation failed:\n"
            "  - api_key is required and must be at least 16 characters\n"
            "\n"
            "Warnings:\n"
            "  - log_level is not set, using default (info)\n"
            "Error: ValidationErrors { errors: [InvalidApiKey], warnings: [LogLevelNotSet] }\n");
}

TEST(StatusCommand, UnreadableOrUnparsableFilesEndInTheirError) {
  AgentBinary agent;
  const auto folder = agent.temp() / "a-folder";
  std::filesystem::create_directories(folder);
  const auto broken = agent.temp() / "broken.toml";
  write_file(broken, "app_version = \n");
  const auto versionless = agent.temp() / "versionless.toml";
  write_file(versionless, "api_key = \"zyrpk_abcdefghijklmnop\"\n");
  // These cover a directory, a syntax error and a file with no app_version. load_config itself
  // must fail on each, and the binary's stderr must equal "Error: " plus the display of the
  // CommandError built from that same library error.
  for (const auto& path : {folder, broken, versionless}) {
    SCOPED_TRACE(path.string());
    auto loaded = config::load_config(path);
    ASSERT_FALSE(loaded.has_value());
    auto run = agent.run({"status", "--config", path.string()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + CommandError::typed(loaded.error()).display() + "\n");
  }
  // This pins the directory case to literal text, so the comparison above is not only the library
  // agreeing with itself.
  EXPECT_EQ(agent.run({"status", "--config", folder.string()}).err,
            "Error: ReadError(\"Is a directory (os error 21)\")\n");
}

}  // namespace
}  // namespace zyr::cli
