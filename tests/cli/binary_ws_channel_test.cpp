// The job channel of a running agent end to end: the real binary, registered,
// receives an assignment on the fake dashboard's WebSocket (ws:// and wss://)
// and runs it; a shutdown aborts an assignment that is still running.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/fake_dashboard.hpp"
#include "running_agent.hpp"
#include "support/fifo_writer.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zyr::testing::FakeAnswer;
using zyr::testing::FakeDashboard;
using zyr::testing::FakeFrame;
using zyr::testing::FakeWebSocket;
using zyr::testing::json_answer;
using zyr::testing::RecordedRequest;

constexpr const char* kApiKey = "zyrpk_0123456789abcdef";

class WsChannelBinaryBase : public ::testing::Test {
 protected:
  void start_dashboard(bool tls) {
    auto started = FakeDashboard::start({.tls = tls});
    ASSERT_TRUE(started) << started.error();
    dashboard_ = std::move(*started);
    env_ = agent_environment(temp_ / "home");
    env_.push_back("NO_COLOR=1");
    env_.push_back("ZYR_LOG=info,zyr_agent::ws_client=debug");
    if (tls) env_.push_back("SSL_CERT_FILE=" + dashboard_->ca_file().string());
    const fs::path config = temp_ / "home" / ".config" / "zyr-agent" / "config.toml";
    fs::create_directories(config.parent_path());
    zyr::testing::write_file(config,
                             "dashboard_url = \"" + dashboard_->url() + "\"\napi_key = \"" + kApiKey +
                                 "\"\napp_version = \"0.6.1\"\nbandwidth_limit_mbps = 100\n"
                                 "log_level = \"info\"\nagent_key = \"agent-key\"\nagent_id = \"a7\"\n" +
                                 kReceiverOff);
  }

  // The dashboard assigns job j1 (a local copy of `source`) once the agent
  // connects, and takes its run and report.
  void script_assignment(const fs::path& source) {
    const std::string job = R"({"id":"j1","name":"pushed","source":")" + source.string() +
                            R"(","destination":")" + (temp_ / "out.txt").string() +
                            R"(","protocol":"local","maxRetries":0})";
    FakeAnswer upgrade;
    upgrade.method = "GET";
    upgrade.path = "/api/ws/agent";
    FakeFrame frame;
    frame.data = R"({"type":"job:assigned","data":{"jobId":"j1"}})";
    upgrade.websocket = FakeWebSocket{{frame}, FakeWebSocket::Then::Hold};
    auto scripted = dashboard_->script(
        {upgrade, json_answer("POST", "/api/agents/heartbeat", "{}"),
         json_answer("GET", "/api/jobs/j1", R"({"success":true,"data":{"job":)" + job + "}}"),
         json_answer("POST", "/api/jobs/j1/runs", R"({"success":true,"data":{"run":{"id":"r1"}}})"),
         json_answer("PATCH", "/api/jobs/j1/runs/r1", R"({"success":true})")});
    ASSERT_TRUE(scripted) << scripted.error();
  }

  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path,
                                           std::size_t at_least = 0) const {
    std::vector<RecordedRequest> found;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      found.clear();
      auto all = dashboard_->requests();
      EXPECT_TRUE(all) << all.error();
      if (!all) break;
      for (const auto& request : *all) {
        if (request.method == method && request.path == path) found.push_back(request);
      }
      if (found.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return found;
  }

  zyr::testing::TempDir temp_;
  std::unique_ptr<FakeDashboard> dashboard_;
  std::vector<std::string> env_;
};

class WsChannelBinaryTest : public WsChannelBinaryBase, public ::testing::WithParamInterface<bool> {};

TEST_P(WsChannelBinaryTest, AssignedJobRunsAndIsReported) {
  start_dashboard(GetParam());
  zyr::testing::write_file(temp_ / "in.txt", "pushed by the dashboard");
  script_assignment(temp_ / "in.txt");
  // The configuration ends with kReceiverOff.
  RunningAgent agent({"start"}, env_, temp_.path());
  const auto reports = requests_to("PATCH", "/api/jobs/j1/runs/r1", 1);
  ASSERT_EQ(reports.size(), 1u) << agent.out();
  EXPECT_EQ(reports[0].body, R"({"status":"completed"})");
  EXPECT_EQ(reports[0].header("X-API-Key"), "agent-key");
  EXPECT_EQ(zyr::testing::read_file(temp_ / "out.txt"), "pushed by the dashboard");
  const auto upgrades = requests_to("GET", "/api/ws/agent");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("x-api-key"), "agent-key");

  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.out() << agent.err();
  const std::string out = agent.out();
  const std::string scheme = GetParam() ? "wss" : "ws";
  EXPECT_THAT(out,
              HasSubstr(" INFO zyr_agent::ws_client: WS client: connecting to " + scheme + "://" +
                        dashboard_->url().substr(dashboard_->url().find("://") + 3) + "/api/ws/agent\n"));
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent::ws_client: WS client: executing job 'pushed' (j1)\n"));
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent::ws_client: WS client: job 'pushed' completed (transfer_id="));
  EXPECT_THAT(out, HasSubstr(" DEBUG zyr_agent::ws_client: WS client: reported job run r1 as completed\n"));
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent_cli: Stopping WS client task\n"));
}

INSTANTIATE_TEST_SUITE_P(Transports, WsChannelBinaryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

// The assigned job copies from a FIFO that the test keeps open: the job is
// still running when the agent is told to stop.
TEST_F(WsChannelBinaryBase, SigintAbortsTheRunningAssignmentWithoutAReport) {
  start_dashboard(false);
  const fs::path fifo = temp_ / "source.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  script_assignment(fifo);
  // The configuration ends with kReceiverOff.
  RunningAgent agent({"start"}, env_, temp_.path());

  zyr::testing::FifoWriter writer(fifo);
  ASSERT_TRUE(writer.open_when_read()) << agent.out();
  ASSERT_EQ(requests_to("POST", "/api/jobs/j1/runs", 1).size(), 1u);

  agent.send_signal(SIGINT);
  ASSERT_TRUE(agent.wait_for_out("Stopping WS client task\n")) << agent.out();
  // The copy's read on the blocking pool outlives the abort of its task; a
  // byte ends that read, so the agent need not give up on it. The FIFO stays
  // open, so nothing but the abort can end the copy. (The agent may have given
  // up on the read already and be gone: the write then fails.)
  static_cast<void>(writer.write("x"));
  EXPECT_EQ(agent.wait_exit(std::chrono::seconds(30)), 0) << agent.out() << agent.err();
  const std::string out = agent.out();
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent_cli:   - Still running: 0 (timed out)\n"));
  EXPECT_THAT(out, HasSubstr("All running transfers completed before shutdown timeout\n"));
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("WS client: job 'pushed'")));
  // An abort is no failed attempt: the channel neither logs one nor reconnects.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("WS client: connection error")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("WS client: reconnecting in")));
  EXPECT_TRUE(requests_to("PATCH", "/api/jobs/j1/runs/r1").empty());
  EXPECT_FALSE(fs::exists(temp_ / "out.txt"));
}

}  // namespace
}  // namespace zyr::cli::testing
