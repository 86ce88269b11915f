#include "dashboard/api_bodies.hpp"

#include <gtest/gtest.h>

#include "dashboard/client.hpp"
#include "dashboard/dashboard_test_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "peers/fake_dashboard.hpp"

namespace zyr::dashboard {
namespace {

using testing::json_answer;
using testing_support::ClientTest;

jobs::ScheduledJob sample_job() {
  jobs::ScheduledJob job;
  job.id = "local-id";
  job.name = "nightly \"db\"";
  job.schedule = "0 2 * * *";
  job.source = "/data/db.dump";
  job.destination = "/backup/";
  job.protocol = "sftp";
  job.enabled = false;
  job.max_retries = -1;
  job.retry_backoff_ms = 2500;
  job.encryption_enabled = true;
  job.max_bandwidth_mbps = 100;
  job.host = "files.example";
  return job;
}

json::Array parse_array(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().display();
  return value && value->as_array() ? *value->as_array() : json::Array{};
}

TEST(EndpointBodiesTest, CreateJobCarriesTheTenKeysInOrder) {
  EXPECT_EQ(
      create_job_body(sample_job()),
      R"({"name":"nightly \"db\"","schedule":"0 2 * * *","source":"/data/db.dump","destination":"/backup/",)"
      R"("protocol":"sftp","enabled":false,"maxRetries":-1,"retryBackoffMs":2500,"encryptionEnabled":true,)"
      R"("maxBandwidthMbps":100})");
}

TEST(EndpointBodiesTest, UpdateJobRunLeavesOutWhatIsNotGiven) {
  EXPECT_EQ(update_job_run_body("completed", std::nullopt, std::nullopt), R"({"status":"completed"})");
  EXPECT_EQ(update_job_run_body("failed", "disk full", std::nullopt),
            R"({"status":"failed","errorMessage":"disk full"})");
  EXPECT_EQ(update_job_run_body("completed", std::nullopt, 42),
            R"({"status":"completed","bytesTransferred":42})");
}

TEST(EndpointBodiesTest, TriggerFiringReport) {
  TriggerFiringReport report;
  report.matched_file = "/in/a.csv";
  report.status = "detected";
  EXPECT_EQ(trigger_firing_report_body(report), R"({"matchedFile":"/in/a.csv","status":"detected"})");
  report.file_size = 12;
  report.job_id = "j";
  report.job_run_id = "r";
  report.error_message = "e";
  EXPECT_EQ(trigger_firing_report_body(report),
            R"({"matchedFile":"/in/a.csv","fileSize":12,"jobId":"j","jobRunId":"r","status":"detected",)"
            R"("errorMessage":"e"})");
}

TEST(EndpointBodiesTest, Envelope) {
  struct Case {
    std::string body;
    std::optional<std::string> data;  // compact text of the payload
    std::optional<EnvelopeFailure::Kind> failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"success":true,"data":{"a":1}})", R"({"a":1})", std::nullopt, ""},
      {R"({"success":true})", "null", std::nullopt, ""},
      {R"({"success":false,"error":"no such job"})", std::nullopt, EnvelopeFailure::Kind::NotSuccess,
       "no such job"},
      {R"({"success":"true","data":{}})", std::nullopt, EnvelopeFailure::Kind::NotSuccess, "Unknown error"},
      {R"({"success":null,"error":null})", std::nullopt, EnvelopeFailure::Kind::NotSuccess, "Unknown error"},
      {R"({"success":1,"error":"x"})", std::nullopt, EnvelopeFailure::Kind::NotSuccess, "x"},
      {R"({"data":{}})", std::nullopt, EnvelopeFailure::Kind::NotSuccess, "Unknown error"},
      {R"([true])", std::nullopt, EnvelopeFailure::Kind::NotSuccess, "Unknown error"},
      {R"({"success":false,"error":42})", std::nullopt, EnvelopeFailure::Kind::NotSuccess, "Unknown error"},
      {"", std::nullopt, EnvelopeFailure::Kind::NotJson, "EOF while parsing a value at line 1 column 0"},
      {"{\"success\":true", std::nullopt, EnvelopeFailure::Kind::NotJson, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = read_envelope(c.body);
    if (c.data) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(json::to_text(*read), *c.data);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.failure);
      if (!c.text.empty()) {
        EXPECT_EQ(read.error().text, c.text);
      }
    }
  }
}

// The API methods pass these texts on whole: a parse failure as it stands, a
// refusal after their own "Failed to {action}: ".
TEST(EndpointBodiesTest, EnvelopeFailureTexts) {
  struct Case {
    EnvelopeFailure failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{EnvelopeFailure::Kind::NotJson, "EOF while parsing a value at line 1 column 0"},
       "Failed to parse response: EOF while parsing a value at line 1 column 0"},
      {{EnvelopeFailure::Kind::NotSuccess, "no such job"}, "no such job"},
      {{EnvelopeFailure::Kind::NotSuccess, "Unknown error"}, "Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.display(), c.text);
  }
}

TEST(EndpointBodiesTest, ServerJobsSkipUnreadableElementsAndBlankOneShotSchedules) {
  const auto jobs = parse_server_jobs(parse_array(R"([
    {"id":"1","name":"a","schedule":"0 * * * *","source":"s","destination":"d","protocol":"local","enabled":true},
    {"id":"2","schedule":"0 * * * *","source":"s","destination":"d","protocol":"local","enabled":true},
    {"id":"3","name":"c","schedule":"@once","source":"s","destination":"d","protocol":"sftp","enabled":false,
     "oneShot":true,"port":2222},
    "not a job"
  ])"));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "1");
  EXPECT_EQ(jobs[0].schedule, "0 * * * *");
  EXPECT_EQ(jobs[1].id, "3");
  EXPECT_EQ(jobs[1].schedule, "");
  EXPECT_EQ(jobs[1].port, 2222);
  EXPECT_TRUE(parse_server_jobs({}).empty());
}

TEST(EndpointBodiesTest, MemberPath) {
  auto value = json::parse(R"({"data":{"run":{"id":"r"}},"n":1})");
  ASSERT_TRUE(value);
  ASSERT_NE(member_path(*value, {"data", "run", "id"}), nullptr);
  EXPECT_EQ(*member_path(*value, {"data", "run", "id"})->as_string(), "r");
  EXPECT_EQ(member_path(*value, {"data", "job", "id"}), nullptr);
  EXPECT_EQ(member_path(*value, {"n", "id"}), nullptr);
}

// Each method's request on the wire and the value it returns.
class EndpointRequestTest : public ClientTest {};

TEST_F(EndpointRequestTest, CreateJob) {
  start_server();
  script({json_answer("POST", "/api/agents/jobs", R"({"success":true,"data":{"job":{"id":"srv-7"}}})", 201)});
  testing_support::LogCapture logs;
  const auto id = run(client().create_job(sample_job()));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "srv-7");
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/api/agents/jobs");
  EXPECT_EQ(received[0].header("X-API-Key"), kKey);
  EXPECT_EQ(received[0].header_count("X-API-Key"), 1u);
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].body, create_job_body(sample_job()));
  EXPECT_EQ(logs.messages("DEBUG"), (std::vector<std::string>{"Creating job 'nightly \"db\"' on dashboard",
                                                              "Job created on dashboard: srv-7"}));
}

TEST_F(EndpointRequestTest, CreateJobRunEncodesTheIdAsOneSegment) {
  start_server();
  script({json_answer("POST", "/api/jobs/a%2F..%2Fb/runs",
                      R"({"success":true,"data":{"run":{"id":"run-3"}}})")});
  testing_support::LogCapture logs;
  const auto id = run(client().create_job_run("a/../b"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "run-3");
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Content-Length"), "0");
  EXPECT_EQ(received[0].body, "");
  EXPECT_EQ(logs.messages("DEBUG"),
            (std::vector<std::string>{"Creating job run for job: a/../b", "Job run created: run-3"}));
}

TEST_F(EndpointRequestTest, MissingIdsInTheAnswer) {
  start_server();
  script({json_answer("POST", "/api/agents/jobs", R"({"success":true,"data":{"job":{}}})"),
          json_answer("POST", "/api/jobs/j/runs", R"({"success":true,"data":{"run":{"id":5}}})")});
  const auto job = run(client().create_job(sample_job()));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "Missing job.id in response");
  const auto run_id = run(client().create_job_run("j"));
  ASSERT_FALSE(run_id);
  EXPECT_EQ(run_id.error(), "Missing run.id in response");
}

TEST_F(EndpointRequestTest, UpdateJobRun) {
  start_server();
  const DashboardClient api = client();
  struct Case {
    std::optional<std::string> error_message;
    std::optional<std::uint64_t> bytes;
    std::string body;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, R"({"status":"failed"})"},
      {"boom", 42, R"({"status":"failed","errorMessage":"boom","bytesTransferred":42})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(server_->reset());
    auto answer = json_answer("PATCH", "/api/jobs/job%201/runs/run-1", "not json at all");
    script({answer});
    testing_support::LogCapture logs;
    const auto done = run(api.update_job_run("job 1", "run-1", "failed", c.error_message, c.bytes));
    ASSERT_TRUE(done) << done.error();
    const auto received = requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "PATCH");
    EXPECT_EQ(received[0].header("X-API-Key"), kKey);
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(received[0].body, c.body);
    EXPECT_EQ(logs.messages("DEBUG"),
              (std::vector<std::string>{"Updating job run run-1: failed", "Job run updated: run-1"}));
  }
}

TEST_F(EndpointRequestTest, ListTransfers) {
  start_server();
  const std::string body = R"({"success":true,"data":{"transfers":[{"id":"t1"},{"id":"t2","bytes":3}]}})";
  script(
      {json_answer("GET", "/api/agents/agent-1/transfers?limit=20", body),
       json_answer("GET", "/api/agents/agent-1/transfers", R"({"success":true,"data":{"transfers":{}}})")});
  testing_support::LogCapture logs;
  const auto limited = run(client().list_transfers("agent-1", 20));
  ASSERT_TRUE(limited) << limited.error();
  ASSERT_EQ(limited->size(), 2u);
  EXPECT_EQ(json::to_text((*limited)[1]), R"({"id":"t2","bytes":3})");
  const auto all = run(client().list_transfers("agent-1", std::nullopt));
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->empty());
  const auto received = requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/api/agents/agent-1/transfers?limit=20");
  EXPECT_EQ(received[1].path, "/api/agents/agent-1/transfers");
  EXPECT_EQ(received[1].header("X-API-Key"), kKey);
  EXPECT_EQ(
      logs.messages("DEBUG"),
      (std::vector<std::string>{
          "Fetching transfers from dashboard: " + server_->url() + "/api/agents/agent-1/transfers?limit=20",
          "Fetching transfers from dashboard: " + server_->url() + "/api/agents/agent-1/transfers"}));
}

TEST_F(EndpointRequestTest, PollJobs) {
  start_server();
  const std::string jobs = R"([
    {"id":"1","name":"a","schedule":"0 * * * *","source":"s","destination":"d","protocol":"local","enabled":true},
    {"id":"2","schedule":"x","source":"s","destination":"d","protocol":"local","enabled":true},
    {"id":"3","name":"c","schedule":"0 1 * * *","source":"s","destination":"d","protocol":"local","enabled":true,
     "oneShot":true}])";
  script({json_answer("GET", "/api/jobs/agent/agent-1", R"({"success":true,"data":{"jobs":)" + jobs + "}}")});
  testing_support::LogCapture logs;
  const auto polled = run(client().poll_jobs());
  ASSERT_TRUE(polled) << polled.error();
  ASSERT_EQ(polled->size(), 2u);
  EXPECT_EQ((*polled)[0].schedule, "0 * * * *");
  EXPECT_EQ((*polled)[1].id, "3");
  EXPECT_EQ((*polled)[1].schedule, "");
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].header("X-API-Key"), kKey);
  EXPECT_EQ(logs.messages("DEBUG"), std::vector<std::string>{"Polling for config updates from " +
                                                             server_->url() + "/api/jobs/agent/agent-1"});
}

TEST_F(EndpointRequestTest, PollJobsWithoutAList) {
  start_server();
  for (const std::string data : {R"({})", R"({"jobs":null})", R"({"jobs":{"id":"1"}})", "null"}) {
    SCOPED_TRACE(data);
    ASSERT_TRUE(server_->reset());
    script({json_answer("GET", "/api/jobs/agent/agent-1", R"({"success":true,"data":)" + data + "}")});
    const auto polled = run(client().poll_jobs());
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_TRUE(polled->empty());
  }
}

TEST_F(EndpointRequestTest, PollTriggers) {
  start_server();
  const std::string valid =
      R"({"id":"t1","name":"n","watchPath":"/in","globPattern":"*.csv","recursive":false,"debounceSeconds":5,)"
      R"("destination":"/out","protocol":"local"})";
  struct Case {
    std::string data;
    std::optional<std::size_t> count;  // absent: the poll fails
  };
  const std::vector<Case> cases = {
      {R"({"triggers":[)" + valid + "]}", 1},
      {R"({"triggers":[)" + valid + "," + valid + "]}", 2},
      {R"({"triggers":"none"})", 0},
      {R"({})", 0},
      {R"({"triggers":[)" + valid + R"(,{"id":"t2"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ASSERT_TRUE(server_->reset());
    script(
        {json_answer("GET", "/api/triggers/agent/agent%3A1", R"({"success":true,"data":)" + c.data + "}")});
    const auto polled = run(client().poll_triggers("agent:1"));
    if (c.count) {
      ASSERT_TRUE(polled) << polled.error();
      EXPECT_EQ(polled->size(), *c.count);
    } else {
      ASSERT_FALSE(polled);
      EXPECT_TRUE(polled.error().starts_with("Failed to parse triggers: missing field `")) << polled.error();
    }
  }
}

TEST_F(EndpointRequestTest, ReportTriggerFiring) {
  start_server();
  script({json_answer("POST", "/api/triggers/trig-1/firings", "")});
  TriggerFiringReport report;
  report.matched_file = "/in/a.csv";
  report.file_size = 10;
  report.status = "detected";
  testing_support::LogCapture logs;
  const auto done = run(client().report_trigger_firing("trig-1", report));
  ASSERT_TRUE(done) << done.error();
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].header("X-API-Key"), kKey);
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].body, trigger_firing_report_body(report));
  EXPECT_EQ(logs.messages("DEBUG"),
            std::vector<std::string>{"Reporting trigger firing to dashboard: " + server_->url() +
                                     "/api/triggers/trig-1/firings"});
}

}  // namespace
}  // namespace zyr::dashboard
