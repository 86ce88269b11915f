// The heartbeat request and loop against the fake dashboard.

#include "dashboard/heartbeat.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/dashboard_test_support.hpp"
#include "peers/peer_process.hpp"
#include "support/captured_log.hpp"

namespace zyr::dashboard {
namespace {

using ::zyr::testing::closed_port;
using ::zyr::testing::json_answer;

// The heartbeat's log target.
constexpr std::string_view kHeartbeatTarget = "zyr_agent_cli";

class HeartbeatTest : public testing_support::ClientTest {
 protected:
  net::HttpClient http() {
    auto made = net::HttpClient::create();
    EXPECT_TRUE(made);
    return *made;
  }
  runtime::Task<std::expected<void, std::string>> beat(std::string url, std::string status) {
    return send_heartbeat(http(), std::move(url), "agent-key", "agent-1", std::move(status), "1.2.3");
  }
  ::zyr::testing::CapturedLog log_;
};

TEST(HeartbeatBody, CarriesExactlyTheFourStrings) {
  EXPECT_EQ(heartbeat_body("a\"1", "online", "host", "0.6.1"),
            R"({"agentId":"a\"1","status":"online","hostname":"host","version":"0.6.1"})");
}

TEST(HeartbeatHostName, IsTheOperatingSystemsName) {
  char buffer[256] = {};
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
  EXPECT_EQ(local_host_name(), buffer);
}

TEST_F(HeartbeatTest, SuccessSendsTheBodyAndKeyAndLogsAtDebug) {
  start_server();
  // A 2xx body that is not JSON is a success all the same.
  script({json_answer("POST", "/api/agents/heartbeat", "not json", 202)});
  const auto sent = run(beat(server_->url(), "offline"));
  EXPECT_TRUE(sent);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("X-API-Key"), "agent-key");
  EXPECT_EQ(seen[0].body, heartbeat_body("agent-1", "offline", local_host_name(), "1.2.3"));
  EXPECT_EQ(log_.lines_of(kHeartbeatTarget),
            std::vector<std::string>{"DEBUG Heartbeat sent: status=offline"});
}

TEST_F(HeartbeatTest, FailuresGiveTheirTexts) {
  start_server();
  script({json_answer("POST", "/api/agents/heartbeat", "{}", 503)});
  const auto refused_status = run(beat(server_->url(), "online"));
  ASSERT_FALSE(refused_status);
  EXPECT_EQ(refused_status.error(), "Heartbeat failed: 503 Service Unavailable");

  const auto no_server = run(beat("http://127.0.0.1:" + std::to_string(closed_port()), "online"));
  ASSERT_FALSE(no_server);
  EXPECT_TRUE(no_server.error().starts_with("Heartbeat request failed: ")) << no_server.error();
  EXPECT_TRUE(log_.lines_of(kHeartbeatTarget).empty());
}

TEST_F(HeartbeatTest, UrlIsUsedAsGiven) {
  start_server();
  script({json_answer("POST", "//api/agents/heartbeat", "{}")});
  EXPECT_TRUE(run(beat(server_->url() + "/", "online")));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].path, "//api/agents/heartbeat");
}

// Runs the loop until the dashboard has seen `wanted` beats and the agent has
// logged as many outcomes: the dashboard records a request before the agent
// reads its answer, so counting requests alone would stop the loop mid-beat.
runtime::Task<std::size_t> beats_until(net::HttpClient client, std::string url,
                                       const zyr::testing::FakeDashboard& server,
                                       const ::zyr::testing::CapturedLog& log, std::size_t wanted) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto loop = run_heartbeat_loop(std::move(url), "agent-key", "agent-1", "1.2.3", std::move(client),
                                 std::chrono::milliseconds(50));
  const runtime::TaskHandle task = runtime::spawn(executor, std::move(loop));
  std::size_t seen = 0;
  std::size_t logged = 0;
  for (int round = 0; round < 600 && (seen < wanted || logged < wanted); ++round) {
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
    auto list = server.requests();
    seen = list ? list->size() : 0;
    logged = log.lines_of(kHeartbeatTarget).size();
  }
  task.abort();
  co_await task.wait();
  co_return seen;
}

TEST_F(HeartbeatTest, LoopBeatsOnlineAndLogsFailuresAndGoesOn) {
  start_server();
  script({json_answer("POST", "/api/agents/heartbeat", "{}", 503)});
  const std::size_t seen = run(beats_until(http(), server_->url(), *server_, log_, 2));
  ASSERT_GE(seen, 2u);
  for (const auto& request : requests()) {
    EXPECT_EQ(request.body, heartbeat_body("agent-1", "online", local_host_name(), "1.2.3"));
  }
  const auto lines = log_.lines_of(kHeartbeatTarget);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN Heartbeat failed: Heartbeat failed: 503 Service Unavailable");
}

}  // namespace
}  // namespace zyr::dashboard
