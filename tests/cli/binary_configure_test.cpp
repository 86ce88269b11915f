// `configure` run by the real binary against real files and the fake
// dashboard's health endpoint.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_binary.hpp"
#include "config/config_file.hpp"
#include "peers/fake_dashboard.hpp"

namespace zyr::cli {
namespace {

using testing::AgentBinary;
using zyr::testing::FakeAnswer;
using zyr::testing::FakeDashboard;
using zyr::testing::read_file;
using zyr::testing::write_file;

// Valid key used by most cases; the echo shows only its first eight characters, "zyrpk_ab", so the
// full key never reaches stdout.
constexpr const char* kKey = "zyrpk_abcdefghijklmnop";
// The tests expect connecting here to fail, so a redirect to this address or a check against it
// can only end in a connect error.
constexpr const char* kUnreachableUrl = "http://127.0.0.1:1";
// Second line of every reachability warning on stderr, after the line that gives the reason.
const std::string kNotReachable = "The URL will be saved, but the agent may not be able to connect.\n";
// The warnings of a valid record without bandwidth_limit_mbps and log_level.
const std::string kTwoWarnings =
    "\nWarnings:\n"
    "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
    "  - log_level is not set, using default (info)\n";

// A failed start is recorded as a non-fatal expectation and yields nullptr, so each caller must
// ASSERT_NE on the result before using it.
std::unique_ptr<FakeDashboard> start_dashboard(zyr::testing::FakeDashboardOptions options = {}) {
  auto dashboard = FakeDashboard::start(std::move(options));
  EXPECT_TRUE(dashboard.has_value()) << dashboard.error();
  return dashboard ? std::move(*dashboard) : nullptr;
}

// Scripted reply for GET /api/health; a 3xx carries a Location pointing at the unreachable
// address, so following it would add a request and fail to connect.
FakeAnswer health(int status) {
  FakeAnswer answer;
  answer.method = "GET";
  answer.path = "/api/health";
  answer.status = status;
  answer.body = "{}";
  if (status >= 300 && status < 400) answer.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
  return answer;
}

// On a load failure the expectation fails but a default record is returned, so the later
// comparison still runs and reports its own mismatch.
config::AgentConfig load(const std::filesystem::path& path) {
  auto loaded = config::load_config(path);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().debug();
  return loaded.value_or(config::AgentConfig{});
}

TEST(ConfigureCommand, FirstConfigurationWritesTheDefaultRecordWithTheChanges) {
  AgentBinary agent;
  // No --dashboard-url is given, so no reachability lines appear, and the saved record must equal
  // the defaults with only these two changes.
  auto run = agent.run({"configure", "--api-key", kKey, "--enable-telemetry", "false"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Setting API key: zyrpk_ab\nSetting telemetry to: disabled\n" + kTwoWarnings +
                         "Configuration saved to: " + agent.default_config().string() + "\n");
  config::AgentConfig expected = config::default_agent_config();
  expected.api_key = kKey;
  expected.telemetry_enabled = false;
  EXPECT_EQ(load(agent.default_config()), expected);
}

// Every status from 200 to 399 counts as reachable, redirects included; any other status only
// warns, and the run still exits 0 and saves the URL.
TEST(ConfigureCommand, HealthCheckOutcomes) {
  auto dashboard = start_dashboard();
  ASSERT_NE(dashboard, nullptr);
  struct Case {
    int status;
    std::string url_suffix;  // appended to the dashboard's URL
    std::string out_after_check;
    std::string err;
  };
  const std::vector<Case> cases = {
      {200, "", "Dashboard is reachable.\n", ""},
      {204, "///", "Dashboard is reachable.\n", ""},
      {302, "/", "Dashboard is reachable.\n", ""},
      {399, "", "Dashboard is reachable.\n", ""},
      {404, "/", "",
       "Warning: Dashboard reachability check failed: Dashboard returned unexpected status: 404 Not Found\n" +
           kNotReachable},
      {503, "", "",
       "Warning: Dashboard reachability check failed: Dashboard returned unexpected status: 503 Service "
       "Unavailable\n" +
           kNotReachable},
      {199, "", "",
       "Warning: Dashboard reachability check failed: Dashboard returned unexpected status: 199 <unknown "
       "status "
       "code>\n" +
           kNotReachable},
  };
  // Each case gets a fresh agent home but shares one dashboard, which is why its state is reset
  // before scripting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    AgentBinary agent;
    const std::string url = dashboard->url() + c.url_suffix;
    // Clears the previous case's requests and script so the one-request count below belongs to
    // this case alone.
    ASSERT_TRUE(dashboard->reset().has_value());
    ASSERT_TRUE(dashboard->script({health(c.status)}).has_value());
    auto run = agent.run({"configure", "--dashboard-url", url, "--api-key", kKey});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // The check's result sits between the "Checking" line and the key echo, and warnings go to
    // stderr, so out_after_check is empty for failing statuses.
    EXPECT_EQ(run.out, "Setting dashboard URL to: " + url + "\nChecking dashboard reachability...\n" +
                           c.out_after_check + "Setting API key: zyrpk_ab\n" + kTwoWarnings +
                           "Configuration saved to: " + agent.default_config().string() + "\n");
    EXPECT_EQ(run.err, c.err);
    // Saved exactly as typed, trailing slashes included, whatever the check said.
    EXPECT_EQ(load(agent.default_config()).dashboard_url, url);

    auto requests = dashboard->requests();
    ASSERT_TRUE(requests.has_value()) << requests.error();
    // A second request would mean a retry or a followed Location header.
    ASSERT_EQ(requests->size(), 1u) << "one request, no retry, no redirect followed";
    EXPECT_EQ(requests->front().method, "GET");
    EXPECT_EQ(requests->front().path, "/api/health");
    // The health check must not send the API key.
    EXPECT_EQ(requests->front().header_count("X-API-Key"), 0u);
    EXPECT_EQ(requests->front().body, "");
  }
}

TEST(ConfigureCommand, HealthCheckOverTls) {
  auto dashboard = start_dashboard({.tls = true});
  ASSERT_NE(dashboard, nullptr);
  ASSERT_TRUE(dashboard->script({health(200)}).has_value());
  AgentBinary agent;
  // Points certificate verification at the fake dashboard's own CA so the TLS check can pass.
  agent.set_env("SSL_CERT_FILE=" + dashboard->ca_file().string());
  auto run = agent.run({"configure", "--dashboard-url", dashboard->url(), "--api-key", kKey});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("Dashboard is reachable.\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(ConfigureCommand, UnreachableDashboardWarnsAndStillSaves) {
  AgentBinary agent;
  auto run = agent.run({"configure", "--dashboard-url", kUnreachableUrl, "--api-key", kKey});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Only the prefix is fixed because the connect error's wording after it comes from the
  // connection layer.
  EXPECT_TRUE(
      run.err.starts_with("Warning: Dashboard reachability check failed: Failed to connect to dashboard: "))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + kNotReachable)) << run.err;
  EXPECT_EQ(load(agent.default_config()).dashboard_url, kUnreachableUrl);
}

TEST(ConfigureCommand, SilentDashboardTimesOutAfterFiveSeconds) {
  auto dashboard = start_dashboard();
  ASSERT_NE(dashboard, nullptr);
  FakeAnswer slow = health(200);
  // A 30-second wait before the response head outlasts the agent's wait, and the check reports it
  // as a connect failure, not a status.
  slow.delay_before_head = std::chrono::seconds(30);
  ASSERT_TRUE(dashboard->script({slow}).has_value());
  AgentBinary agent;
  auto run = agent.run({"configure", "--dashboard-url", dashboard->url(), "--api-key", kKey});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(
      run.err.starts_with("Warning: Dashboard reachability check failed: Failed to connect to dashboard: "))
      << run.err;
  EXPECT_EQ(load(agent.default_config()).dashboard_url, dashboard->url());
}

TEST(ConfigureCommand, ChangedRecordThatFailsValidationIsNotWritten) {
  AgentBinary agent;
  std::filesystem::create_directories(agent.default_config().parent_path());
  const std::string original =
      "api_key = \"zyrsk_0123456789abcdef\"\napp_version = \"1\"\nlog_level = \"info\"\n";
  write_file(agent.default_config(), original);
  // The existing file is valid, but "zyrpk_123456" has 12 characters, under the 16 required, so
  // the changed record fails validation.
  auto run = agent.run({"configure", "--api-key", "zyrpk_123456", "--enable-telemetry", "true"});
  EXPECT_EQ(run.exit_status, 1);
  // The changes are echoed before validation runs, so both lines appear even though nothing is
  // saved.
  EXPECT_EQ(run.out, "Setting API key: zyrpk_12\nSetting telemetry to: enabled\n");
  EXPECT_EQ(run.err,
            "\nConfiguration validation failed:\n"
            "  - api_key is required and must be at least 16 characters\n"
            "\nWarnings:\n"
            "  - dashboard_url is not set, using default (" ZYR_DEFAULT_DASHBOARD_URL
            ")\n"
            "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
            "Error: \"Configuration validation failed. Please fix the errors above and try again.\"\n");
  // A failed validation must leave the file's bytes exactly as they were.
  EXPECT_EQ(read_file(agent.default_config()), original);
}

// Validation of the file as it stands runs before any change is applied: nothing is echoed, and
// the error is printed in its debug form instead of as a quoted message.
TEST(ConfigureCommand, CurrentFileThatFailsValidationIsNotRepaired) {
  AgentBinary agent;
  const auto path = agent.temp() / "c.toml";
  const std::string original = "dashboard_url = \"ftp://x\"\napi_key = \"short\"\napp_version = \"1\"\n";
  write_file(path, original);
  auto run = agent.run({"configure", "--config", path.string(), "--api-key", kKey});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Current configuration has validation errors:\n"
            "  - dashboard_url must start with http:// or https://\n"
            "  - api_key is required and must be at least 16 characters\n"
            "\nWarnings:\n"
            "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
            "  - log_level is not set, using default (info)\n"
            "Error: ValidationErrors { errors: [InvalidDashboardUrl, InvalidApiKey], warnings: "
            "[BandwidthLimitNotSet, LogLevelNotSet] }\n");
  EXPECT_EQ(read_file(path), original);
}

// With no changes the record is only reloaded and saved again; -c is the short form of --config.
TEST(ConfigureCommand, NoOptionsRewritesAValidFile) {
  AgentBinary agent;
  const auto path = agent.temp() / "nested" / "c.toml";
  std::filesystem::create_directories(path.parent_path());
  // Comments and unknown keys are not kept by a rewrite; the record is.
  write_file(path,
             "# a comment\nunknown = 1\napp_version = \"9\"\napi_key = \"zyrsk_0123456789abcdef\"\n"
             "dashboard_url = \"https://d.example\"\nbandwidth_limit_mbps = 5\nlog_level = \"warn\"\n");
  const config::AgentConfig before = load(path);
  auto run = agent.run({"configure", "-c", path.string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Configuration saved to: " + path.string() + "\n");
  EXPECT_EQ(run.err, "");
  // The reloaded record must equal the original even though the rewrite drops comments and unknown
  // keys.
  EXPECT_EQ(load(path), before);
  EXPECT_EQ(read_file(path).find("unknown"), std::string::npos);
}

// The parent "folder" is a regular file, so the write fails after validation has already printed
// its warnings to stdout.
TEST(ConfigureCommand, SaveFailureEndsWithTheSaveErrorText) {
  AgentBinary agent;
  const auto blocker = agent.temp() / "not-a-folder";
  write_file(blocker, "");
  const auto path = blocker / "config.toml";
  auto run = agent.run({"configure", "--config", path.string(), "--api-key", kKey});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "Setting API key: zyrpk_ab\n" + kTwoWarnings);
  // The save error's text is quoted, and only its start and end are fixed.
  EXPECT_TRUE(run.err.starts_with("Error: \"Failed to write config file: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\"\n")) << run.err;
}

TEST(ConfigureCommand, ApiKeyEchoNeverCutsACharacter) {
  AgentBinary agent;
  // Eight characters, the last two of them multi-byte.
  auto run = agent.run({"configure", "--api-key", "zyrpk_\xc3\xa9\xe2\x82\xac-rest-of-the-key"});
  // The echo must end after the whole eighth character, followed directly by the newline.
  EXPECT_TRUE(run.out.starts_with("Setting API key: zyrpk_\xc3\xa9\xe2\x82\xac\n")) << run.out;
}

}  // namespace
}  // namespace zyr::cli
