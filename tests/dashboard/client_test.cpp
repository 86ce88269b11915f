#include "dashboard/client.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dashboard/dashboard_test_support.hpp"
#include "peers/fake_dashboard.hpp"
#include "peers/peer_process.hpp"

namespace zyr::dashboard {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;
using testing::FakeAnswer;
using testing::json_answer;
using testing_support::ClientTest;
using testing_support::LogCapture;

// Every API method behind one shape: its result summarised as a text.
using Call = std::function<runtime::Task<std::expected<std::string, std::string>>(const DashboardClient&)>;

runtime::Task<std::expected<std::string, std::string>> summarise_create_job(const DashboardClient& client) {
  jobs::ScheduledJob job;
  job.name = "nightly";
  co_return co_await client.create_job(job);
}
runtime::Task<std::expected<std::string, std::string>> summarise_create_job_run(
    const DashboardClient& client) {
  co_return co_await client.create_job_run("job-1");
}
runtime::Task<std::expected<std::string, std::string>> summarise_update_job_run(
    const DashboardClient& client) {
  auto done = co_await client.update_job_run("job-1", "run-1", "completed", std::nullopt, std::nullopt);
  if (!done) co_return std::unexpected(done.error());
  co_return std::string("updated");
}
runtime::Task<std::expected<std::string, std::string>> summarise_list_transfers(
    const DashboardClient& client) {
  auto list = co_await client.list_transfers("agent-1", std::nullopt);
  if (!list) co_return std::unexpected(list.error());
  co_return fmt::format("{} transfers", list->size());
}
runtime::Task<std::expected<std::string, std::string>> summarise_poll_jobs(const DashboardClient& client) {
  auto list = co_await client.poll_jobs();
  if (!list) co_return std::unexpected(list.error());
  co_return fmt::format("{} jobs", list->size());
}
runtime::Task<std::expected<std::string, std::string>> summarise_poll_triggers(
    const DashboardClient& client) {
  auto list = co_await client.poll_triggers("agent-1");
  if (!list) co_return std::unexpected(list.error());
  co_return fmt::format("{} triggers", list->size());
}
runtime::Task<std::expected<std::string, std::string>> summarise_report_firing(
    const DashboardClient& client) {
  TriggerFiringReport report;
  report.matched_file = "/in/a.csv";
  report.status = "detected";
  auto done = co_await client.report_trigger_firing("trigger-1", report);
  if (!done) co_return std::unexpected(done.error());
  co_return std::string("reported");
}

struct Method {
  std::string name;
  Call call;
  std::string empty_success;  // the summary of a shut gate's answer; empty: "Dashboard not registered"
};

const std::vector<Method>& methods() {
  static const std::vector<Method> all = {
      {"create_job", summarise_create_job, ""},
      {"create_job_run", summarise_create_job_run, ""},
      {"update_job_run", summarise_update_job_run, "updated"},
      {"list_transfers", summarise_list_transfers, "0 transfers"},
      {"poll_jobs", summarise_poll_jobs, "0 jobs"},
      {"poll_triggers", summarise_poll_triggers, "0 triggers"},
      {"report_trigger_firing", summarise_report_firing, "reported"},
  };
  return all;
}

const Method& method(std::string_view name) {
  for (const auto& m : methods()) {
    if (m.name == name) return m;
  }
  throw std::logic_error("no such method");
}

TEST(DashboardClientConfigTest, Defaults) {
  const DashboardClientConfig config;
  EXPECT_EQ(config.base_url, "http://127.0.0.1:3001");
  EXPECT_FALSE(config.api_key);
  EXPECT_EQ(config.request_timeout_secs, 60u);
  EXPECT_EQ(config.poll_interval_secs, 30u);
  EXPECT_FALSE(config.client_enabled);
  EXPECT_FALSE(config.use_mtls);
  EXPECT_TRUE(config.use_pinning);
}

TEST_F(ClientTest, ConstructionLogsAndKeepsTheConfiguration) {
  LogCapture logs;
  DashboardClientConfig config;
  config.base_url = "http://dashboard.test";
  auto made = DashboardClient::create(config);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->config().base_url, "http://dashboard.test");
  EXPECT_FALSE(made->agent_id());
  EXPECT_EQ(std::move(*made).with_agent_id("a-1").with_agent_id("a-2").agent_id(), "a-2");
  EXPECT_EQ(logs.messages("INFO"), std::vector<std::string>{"Creating HTTP client without mTLS"});
}

TEST_F(ClientTest, ApiKeyPresence) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {" ", true}, {"zyrpk_x", true}};
  for (const auto& [key, expected] : cases) {
    DashboardClientConfig config;
    config.api_key = key;
    config.client_enabled = true;
    auto made = DashboardClient::create(config);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->has_api_key(), expected) << key.value_or("<absent>");
    EXPECT_EQ(made->gate_open(), expected);
  }
}

TEST_F(ClientTest, ShutGateSendsNothing) {
  start_server();
  struct Gate {
    std::string name;
    std::optional<std::string> key;
    bool enabled;
  };
  const std::vector<Gate> gates = {
      {"default config with a key", kKey, false},
      {"empty key", "", true},
      {"no key", std::nullopt, true},
  };
  for (const auto& gate : gates) {
    DashboardClientConfig config;
    config.base_url = server_->url();
    config.api_key = gate.key;
    config.client_enabled = gate.enabled;
    const DashboardClient shut = client_with(config);
    for (const auto& m : methods()) {
      SCOPED_TRACE(gate.name + ": " + m.name);
      LogCapture logs;
      const auto result = run(m.call(shut));
      if (m.empty_success.empty()) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Dashboard not registered");
      } else {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, m.empty_success);
      }
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ClientTest, KeyOfOneSpaceOpensTheGate) {
  start_server();
  script({json_answer("GET", "/api/jobs/agent/agent-1", R"({"success":true,"data":{"jobs":[]}})")});
  DashboardClientConfig config;
  config.base_url = server_->url();
  config.api_key = " ";
  config.client_enabled = true;
  const auto result = run(client_with(config).poll_jobs());
  ASSERT_TRUE(result) << result.error();
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  // A value's surrounding white space is not part of it (RFC 9110 section 5.5):
  // the server sees the header, with an empty value.
  EXPECT_EQ(received[0].header_count("X-API-Key"), 1u);
}

TEST_F(ClientTest, RefusedConnectionIsSentThreeTimesWithTwoWarnings) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string cause = "connection failed: " + base.substr(7) + ": Connection refused";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"create_job", "Failed to create job: "},
      {"create_job_run", "Failed to create job run: "},
      {"update_job_run", "Failed to update job run: "},
      {"list_transfers", "Failed to list transfers: "},
      {"poll_jobs", "Config poll failed after retries: "},
      {"poll_triggers", "Failed to poll triggers: "},
      {"report_trigger_firing", "Failed to report trigger firing: "},
  };
  for (const auto& [name, prefix] : expected) {
    SCOPED_TRACE(name);
    clock_->clear_sleeps();
    LogCapture logs;
    const auto result = run(method(name).call(client(base)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), prefix + cause);
    EXPECT_EQ(logs.messages("WARN"),
              (std::vector<std::string>{"Request failed (attempt 1/3), retrying in 1s: " + cause,
                                        "Request failed (attempt 2/3), retrying in 2s: " + cause}));
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  }
}

TEST_F(ClientTest, ClosedConnectionsAreRetriedUntilAnAnswerArrives) {
  start_server();
  FakeAnswer close;
  close.close = true;
  close.times = 2;
  script({close,
          json_answer("POST", "/api/jobs/job-1/runs", R"({"success":true,"data":{"run":{"id":"r-9"}}})")});
  LogCapture logs;
  const auto result = run(client().create_job_run("job-1"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "r-9");
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(logs.messages("WARN").size(), 2u);
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

TEST_F(ClientTest, NoHeadWithinTheAttemptTimeoutIsRetried) {
  start_server();
  FakeAnswer silent;
  silent.delay_before_head = 60s;
  script({silent});
  const auto result = run(client({}, 200ms).poll_jobs());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Config poll failed after retries: request timed out"))
      << result.error();
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(ClientTest, StalledBodyIsAParseFailureAndNotRetried) {
  start_server();
  FakeAnswer stall;
  stall.body = R"({"success":true,"data":{"jobs":[]}})";
  stall.stall_body = true;
  script({stall});
  const auto result = run(client({}, 300ms).poll_jobs());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to parse response: timed out reading the response body"))
      << result.error();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(pauses().empty());
}

// One row per method and answer: the method's result and WARN lines.
struct AnswerCase {
  std::string method;
  std::string scenario;
  bool ok;
  std::string text;  // the summary or the error
  std::vector<std::string> warnings;
};

FakeAnswer scenario_answer(std::string_view scenario) {
  if (scenario == "401") return json_answer("*", "", R"({"success":false,"error":"bad key"})", 401);
  if (scenario == "403") return json_answer("*", "", R"({"success":false,"error":"forbidden"})", 403);
  if (scenario == "500") return json_answer("*", "", R"({"success":false})", 500);
  if (scenario == "not json") return json_answer("*", "", "<html>", 200);
  if (scenario == "string true") return json_answer("*", "", R"({"success":"true"})", 200);
  if (scenario == "error number") return json_answer("*", "", R"({"success":false,"error":42})", 200);
  return json_answer("*", "", R"({"success":false,"error":"nope"})", 200);  // "refused"
}

TEST_F(ClientTest, StatusAndEnvelopeOutcomes) {
  start_server();
  const std::string parse = "Failed to parse response: expected value at line 1 column 1";
  const std::vector<AnswerCase> cases = {
      {"create_job", "401", false, "Failed to create job: 401 Unauthorized", {}},
      {"create_job", "500", false, "Failed to create job: 500 Internal Server Error", {}},
      {"create_job", "not json", false, parse, {}},
      {"create_job", "string true", false, "Failed to create job: Unknown error", {}},
      {"create_job", "error number", false, "Failed to create job: Unknown error", {}},
      {"create_job", "refused", false, "Failed to create job: nope", {}},
      {"create_job_run", "401", false, "Failed to create job run: 401 Unauthorized", {}},
      {"create_job_run", "403", false, "Failed to create job run: 403 Forbidden", {}},
      {"create_job_run", "not json", false, parse, {}},
      {"create_job_run", "refused", false, "Failed to create job run: nope", {}},
      {"update_job_run",
       "401",
       false,
       "Failed to update job run: 401 Unauthorized",
       {"Failed to update job run run-1: 401 Unauthorized"}},
      {"update_job_run",
       "500",
       false,
       "Failed to update job run: 500 Internal Server Error",
       {"Failed to update job run run-1: 500 Internal Server Error"}},
      {"update_job_run", "not json", true, "updated", {}},
      {"update_job_run", "refused", true, "updated", {}},
      {"list_transfers", "401", true, "0 transfers", {"Unauthorized to list transfers - invalid API key"}},
      {"list_transfers", "403", true, "0 transfers", {"Failed to list transfers: 403 Forbidden"}},
      {"list_transfers", "not json", false, parse, {}},
      {"list_transfers", "string true", false, "Failed to list transfers: Unknown error", {}},
      {"list_transfers", "refused", false, "Failed to list transfers: nope", {}},
      {"poll_jobs", "401", false, "Unauthorized - invalid API key", {}},
      {"poll_jobs", "403", false, "Config poll failed: 403 Forbidden", {}},
      {"poll_jobs", "not json", false, parse, {}},
      {"poll_jobs", "error number", false, "Config poll failed: Unknown error", {}},
      {"poll_jobs", "refused", false, "Config poll failed: nope", {}},
      {"poll_triggers", "401", true, "0 triggers", {"Unauthorized to poll triggers - invalid API key"}},
      {"poll_triggers", "500", true, "0 triggers", {"Failed to poll triggers: 500 Internal Server Error"}},
      {"poll_triggers", "not json", false, parse, {}},
      {"poll_triggers", "refused", false, "Failed to poll triggers: nope", {}},
      {"report_trigger_firing",
       "401",
       false,
       "Unauthorized",
       {"Unauthorized to report trigger firing - invalid API key"}},
      {"report_trigger_firing",
       "403",
       false,
       "Failed to report trigger firing: 403 Forbidden",
       {"Failed to report trigger firing: 403 Forbidden"}},
      {"report_trigger_firing", "not json", true, "reported", {}},
      {"report_trigger_firing", "refused", true, "reported", {}},
  };
  const DashboardClient api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " / " + c.scenario);
    ASSERT_TRUE(server_->reset());
    auto answer = scenario_answer(c.scenario);
    answer.path.reset();
    script({answer});
    LogCapture logs;
    const auto result = run(method(c.method).call(api));
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.text);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error(), c.text);
    }
    EXPECT_EQ(logs.messages("WARN"), c.warnings);
    EXPECT_EQ(requests().size(), 1u) << "statuses and envelopes are never retried";
  }
  EXPECT_TRUE(pauses().empty());
}

TEST_F(ClientTest, TrailingSlashOfTheBaseIsKept) {
  start_server();
  script({json_answer("POST", "//api/agents/jobs", R"({"success":true,"data":{"job":{"id":"j-1"}}})")});
  const auto result = run(summarise_create_job(client(server_->url() + "/")));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "j-1");
}

TEST_F(ClientTest, PollJobsNeedsAnAgentId) {
  start_server();
  DashboardClientConfig config;
  config.base_url = server_->url();
  config.api_key = kKey;
  config.client_enabled = true;
  auto unregistered = DashboardClient::create(config);
  ASSERT_TRUE(unregistered);
  const auto result = run(unregistered->poll_jobs());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Agent not registered");

  config.client_enabled = false;
  auto shut = DashboardClient::create(config);
  ASSERT_TRUE(shut);
  const auto empty = run(shut->poll_jobs());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(ClientTest, WorksOverTls) {
  start_server({.tls = true});
  script({json_answer("GET", "/api/triggers/agent/agent-1", R"({"success":true,"data":{"triggers":[]}})")});
  {
    testing::ScopedEnvironment trust("SSL_CERT_FILE", server_->ca_file().string());
    const auto result = run(client().poll_triggers("agent-1"));
    ASSERT_TRUE(result) << result.error();
  }
  testing::TempDir other;
  auto other_ca = testing::make_test_certificates(other.path(), "DNS:localhost");
  ASSERT_TRUE(other_ca) << other_ca.error();
  testing::ScopedEnvironment distrust("SSL_CERT_FILE", other_ca->ca.string());
  const auto refused = run(client().poll_triggers("agent-1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to poll triggers: TLS handshake failed: "))
      << refused.error();
  EXPECT_EQ(requests().size(), 1u) << "the untrusted handshakes send no request";
}

}  // namespace
}  // namespace zyr::dashboard
