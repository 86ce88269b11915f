// The update checks of `start` end to end: the real binary against a release
// server on 127.0.0.1 (the fake dashboard), plain and over TLS.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/fake_dashboard.hpp"
#include "running_agent.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::FakeDashboard;
using zyr::testing::FakeDashboardOptions;
using zyr::testing::json_answer;
using zyr::testing::RecordedRequest;

constexpr const char* kPath = "/agent/release-info.json";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Sets `name` in `env`, replacing an earlier value: with two entries, the
// agent would see only the first.
void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name + "="); });
  env.push_back(name + "=" + value);
}

class StartUpdateTest : public ::testing::Test {
 protected:
  void start_release_server(FakeDashboardOptions options = {}) {
    auto started = FakeDashboard::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    set_variable(env_, "ZYR_RELEASE_INFO_URL", server_->url() + kPath);
  }

  void serve(const std::string& body, int status = 200) const {
    auto scripted = server_->script({json_answer("GET", kPath, body, status)});
    ASSERT_TRUE(scripted) << scripted.error();
  }

  fs::path home() const { return temp_ / "home"; }

  // An unregistered agent (empty stored key: no registration, no dashboard
  // traffic) at version 0.6.1, plus `extra` lines at the end of the file.
  void write_config(const std::string& extra = "") const {
    const fs::path file = home() / ".config" / "zyr-agent" / "config.toml";
    fs::create_directories(file.parent_path());
    zyr::testing::write_file(file,
                             "dashboard_url = \"http://127.0.0.1:1\"\napi_key = \"zyrpk_0123456789abcdef\"\n"
                             "agent_key = \"\"\nagent_id = \"a0\"\napp_version = \"0.6.1\"\n" +
                                 kReceiverOff + extra);
  }

  std::unique_ptr<RunningAgent> start_agent() const {
    // write_config adds kReceiverOff.
    return std::make_unique<RunningAgent>(std::vector<std::string>{"start"}, env_, temp_.path());
  }

  // Interrupts the agent and returns its whole standard output.
  std::string stop(RunningAgent& agent) const {
    agent.send_signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.out() << agent.err();
    EXPECT_EQ(agent.err(), "");
    return agent.out();
  }

  std::vector<RecordedRequest> requests(std::size_t at_least = 0) const {
    auto got = server_->requests(at_least, std::chrono::seconds(at_least == 0 ? 0 : 30));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<RecordedRequest>{};
  }

  zyr::testing::TempDir temp_;
  std::unique_ptr<FakeDashboard> server_;
  std::vector<std::string> env_ = [this] {
    auto env = agent_environment(home());
    env.push_back("NO_COLOR=1");
    return env;
  }();
};

TEST_F(StartUpdateTest, TheStartUpCheckReportsANewerVersion) {
  start_release_server();
  serve(R"({"version":"0.7.0","download_url":"https://x/agent.tgz","release_notes":"fixes"})");
  write_config();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Update available")) << agent->out();
  const std::string out = stop(*agent);
  EXPECT_THAT(out, ::testing::HasSubstr(" INFO zyr_agent_cli: Update available: v0.7.0 (current: v0.6.1)\n"));
  // Auto-update is on by default, every hour: the periodic task runs and is
  // stopped, with no check of its own yet.
  EXPECT_THAT(out, ::testing::HasSubstr(" INFO zyr_agent_cli: Stopping version check task\n"));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kPath);
  EXPECT_EQ(seen[0].header_count("X-API-Key"), 0u);
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(StartUpdateTest, TheStartUpCheckWorksOverTls) {
  start_release_server({.tls = true});
  set_variable(env_, "SSL_CERT_FILE", server_->ca_file().string());
  serve(R"({"version":"0.6.1"})");
  write_config();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Agent is up-to-date")) << agent->out();
  EXPECT_THAT(stop(*agent), ::testing::HasSubstr(" INFO zyr_agent_cli: Agent is up-to-date (v0.6.1)\n"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(StartUpdateTest, AnUnreachableReleaseServerOnlyWarns) {
  write_config();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Update check failed")) << agent->out();
  const std::string out = stop(*agent);
  EXPECT_THAT(out,
              ::testing::HasSubstr(" WARN zyr_agent_cli: Update check failed (network error): connection "
                                   "failed: 127.0.0.1:1: Connection refused\n"));
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
}

TEST_F(StartUpdateTest, PeriodicChecksRunEveryPeriodAndGoOnAfterFailures) {
  start_release_server();
  set_variable(env_, "ZYR_UPDATE_CHECK_PERIOD_MS_FOR_TESTING", "100");
  serve("{}", 404);
  write_config("\n[auto_update]\nenabled = true\ncheck_interval_hours = 24\n");
  auto agent = start_agent();
  // The start-up check and at least two periodic ones.
  ASSERT_GE(requests(3).size(), 3u) << agent->out();
  ASSERT_TRUE(agent->wait_for_out("server returned 404 Not Found")) << agent->out();
  const std::string out = stop(*agent);
  const std::size_t requests_seen = requests().size();
  EXPECT_GE(count_of(out, " WARN zyr_agent_cli: Update check failed: server returned 404 Not Found\n"), 3u);
  // Every request that was answered was logged; the last one may have been
  // aborted by the shutdown before its answer came.
  EXPECT_LE(count_of(out, "Update check failed"), requests_seen);
  EXPECT_THAT(out, ::testing::HasSubstr(" INFO zyr_agent_cli: Stopping version check task\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("checks disabled")));
}

// The largest interval: hours × 3600 s is far beyond what a timer holds,
// and the period saturates instead of overflowing (which the sanitizer build
// would abort on).
TEST_F(StartUpdateTest, TheLargestIntervalSaturates) {
  start_release_server();
  serve(R"({"version":"0.6.1"})");
  write_config("\n[auto_update]\ncheck_interval_hours = 4294967295\n");
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Agent is up-to-date (v0.6.1)")) << agent->out();
  const std::string out = stop(*agent);
  EXPECT_THAT(out, ::testing::HasSubstr(" INFO zyr_agent_cli: Stopping version check task\n"));
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
  EXPECT_EQ(requests().size(), 1u);
}

struct DisabledCase {
  std::string name;
  std::string table;
  std::string line;
};

void PrintTo(const DisabledCase& c, std::ostream* out) {
  *out << c.name;
}

class StartUpdateDisabledTest : public StartUpdateTest, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(StartUpdateDisabledTest, OnlyTheStartUpCheckRuns) {
  start_release_server();
  set_variable(env_, "ZYR_UPDATE_CHECK_PERIOD_MS_FOR_TESTING", "100");
  serve(R"({"version":"0.6.0"})");
  write_config(GetParam().table);
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Agent is up-to-date (v0.6.1)")) << agent->out();
  // No periodic task exists: the shutdown would say it stops one.
  const std::string out = stop(*agent);
  EXPECT_THAT(out, ::testing::HasSubstr(" INFO zyr_agent_cli: " + GetParam().line + "\n"));
  EXPECT_EQ(count_of(out, "Agent is up-to-date (v0.6.1)"), 1u);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Stopping version check task")));
  EXPECT_EQ(requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StartUpdateDisabledTest,
    ::testing::Values(DisabledCase{"AutoUpdateOff",
                                   "\n[auto_update]\nenabled = false\ncheck_interval_hours = 1\n",
                                   "Auto-update checks disabled in config"},
                      DisabledCase{"ZeroHours", "\n[auto_update]\ncheck_interval_hours = 0\n",
                                   "Periodic update checks disabled: check_interval_hours is 0"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zyr::cli::testing
