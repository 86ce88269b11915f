// The handling of one message against the fake dashboard's HTTP side: the
// fetch, the run record, the run on the shared queue and the report.

#include "ws_client/assignment.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "ws_client/channel_test_support.hpp"

namespace zyr::ws_client::testing {
namespace {

using ::testing::HasSubstr;

// Builds the job:assigned WebSocket text for one job. The id is spliced in without JSON escaping,
// so callers pass ids that need none.
std::string assignment(const std::string& job_id) {
  return R"({"type":"job:assigned","data":{"jobId":")" + job_id + R"("}})";
}

// Each test starts the fake dashboard first and then queues the dashboard's HTTP answers with
// script.
class AssignmentTest : public ChannelTest {
 protected:
  void SetUp() override { start_server(); }

  // Runs handle_server_message to completion on the test runtime. An empty dashboard_url means the
  // fake server's own URL, so a test can pass another base to reach a dead port or to check slash
  // trimming.
  std::expected<void, std::string> handle(const std::string& text, std::string dashboard_url = {}) {
    if (dashboard_url.empty()) dashboard_url = server_->url();
    return runtime_.block_on(handle_server_message(text, dashboard_url, kKey, state_, queue_));
  }

  // A local copy job whose source holds "payload".
  std::string local_job(const std::string& id, const std::string& extra = "") {
    ::zyr::testing::write_file(temp_ / "source.txt", "payload");
    // The id is spliced in raw, so a test can give an id such as ../x. The extra text goes inside
    // the object after protocol, for members such as maxRetries.
    return R"({"id":")" + id + R"(","name":"copy","source":")" + (temp_ / "source.txt").string() +
           R"(","destination":")" + (temp_ / "copy.txt").string() + R"(","protocol":"local")" + extra + "}";
  }

  // Filters the recorded requests down to one HTTP method, keeping arrival order.
  std::vector<RecordedRequest> of_method(const std::string& method) const {
    std::vector<RecordedRequest> found;
    for (auto& request : requests()) {
      if (request.method == method) found.push_back(request);
    }
    return found;
  }
};

TEST_F(AssignmentTest, AcknowledgementIsLoggedWithoutAnyRequest) {
  // A connection:ack needs no dashboard call and is only logged with its agent id.
  EXPECT_TRUE(handle(R"({"type":"connection:ack","data":{"agentId":"a-1"}})"));
  EXPECT_TRUE(has_line("INFO WS client: connection acknowledged (agent_id=a-1)"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(AssignmentTest, UnreadableMessageIsReturnedWithItsText) {
  // The type tag is matched case-sensitively, so Job:Assigned is an unknown variant.
  const std::string text = R"({"type":"Job:Assigned","data":{}})";
  auto handled = handle(text);
  ASSERT_FALSE(handled);
  EXPECT_THAT(handled.error(),
              ::testing::StartsWith("invalid WS message: unknown variant `Job:Assigned`, "
                                    "expected `job:assigned` or `connection:ack` at line 1 "));
  // The whole message text is appended in parentheses after the parser's position, so the log
  // shows what arrived.
  EXPECT_THAT(handled.error(), ::testing::EndsWith(" (" + text + ")"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(AssignmentTest, AssignedJobIsFetchedRecordedRunAndReportedCompleted) {
  // The answers follow the order the handler must use: fetch the job, create a run (201), then
  // PATCH the status using the run id from data.run.id.
  script({json_answer("GET", "/api/jobs/j1", R"({"success":true,"data":{"job":)" + local_job("j1") + "}}"),
          json_answer("POST", "/api/jobs/j1/runs", R"({"success":true,"data":{"run":{"id":"r1"}}})", 201),
          json_answer("PATCH", "/api/jobs/j1/runs/r1", "{}")});
  ASSERT_TRUE(handle(assignment("j1")));
  EXPECT_EQ(::zyr::testing::read_file(temp_ / "copy.txt"), "payload");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "POST");
  // The run is created as running before the job executes, and the outcome is reported only
  // afterwards.
  EXPECT_EQ(seen[1].body, R"({"status":"running"})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].path, "/api/jobs/j1/runs/r1");
  EXPECT_EQ(seen[2].body, R"({"status":"completed"})");
  for (const auto& request : seen) {
    // The API key goes on every call, exactly once.
    EXPECT_EQ(request.header("X-API-Key"), kKey);
    EXPECT_EQ(request.header_count("X-API-Key"), 1u);
  }
  const auto log = lines();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "INFO WS client: received job:assigned for job_id=j1");
  EXPECT_EQ(log[1], "INFO WS client: executing job 'copy' (j1)");
  EXPECT_THAT(log[2], ::testing::MatchesRegex(
                          "INFO WS client: job 'copy' completed \\(transfer_id=[0-9a-f-]{36}\\)"));
  EXPECT_EQ(log[3], "DEBUG WS client: reported job run r1 as completed");
  // The engine ran it on the shared queue.
  EXPECT_EQ(queue_->queue_stats().completed, 1u);
}

TEST_F(AssignmentTest, FailedJobIsReportedWithTheEnginesText) {
  ::zyr::testing::write_file(temp_ / "unused", "");
  const std::string missing = (temp_ / "missing.txt").string();
  const std::string job = R"({"id":"j2","name":"broken","source":")" + missing + R"(","destination":")" +
                          (temp_ / "out.txt").string() + R"(","protocol":"local","maxRetries":0})";
  // Here the job sits under a top-level job member and the run id comes from data.id, so both
  // fallbacks are exercised on the failure path.
  script({json_answer("GET", "/api/jobs/j2", R"({"job":)" + job + "}"),
          json_answer("POST", "/api/jobs/j2/runs", R"({"data":{"id":"r2"}})"),
          json_answer("PATCH", "/api/jobs/j2/runs/r2", "{}")});
  // A failed transfer is reported to the dashboard, not returned as an error of the message.
  ASSERT_TRUE(handle(assignment("j2"))) << "a job that fails is no handling error";

  std::string engine_text;
  for (const auto& line : lines()) {
    const std::string prefix = "ERROR WS client: job 'broken' failed: ";
    // Keeps the suffix of the last matching line, which is the engine's own failure text and must
    // name the missing source path.
    if (line.starts_with(prefix)) engine_text = line.substr(prefix.size());
  }
  ASSERT_THAT(engine_text, HasSubstr(missing));
  const auto patches = of_method("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  std::string quoted;
  // errorMessage carries the same text JSON-escaped, so quotes or backslashes in a path cannot
  // break the body.
  json::append_quoted(quoted, engine_text);
  EXPECT_EQ(patches[0].body, R"({"status":"failed","errorMessage":)" + quoted + "}");
  EXPECT_TRUE(has_line("DEBUG WS client: reported job run r2 as failed"));
}

TEST_F(AssignmentTest, RepeatedIdIsSkippedEvenAfterAFailedFetch) {
  // The id is recorded before the fetch. So even after a 404 on the first delivery, the second
  // delivery is a dedup hit with no further request.
  script({json_answer("GET", "/api/jobs/j1", R"({"error":"gone"})", 404)});
  auto first = handle(assignment("j1"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "HTTP 404 Not Found from " + server_->url() + "/api/jobs/j1");
  ASSERT_TRUE(handle(assignment("j1")));
  EXPECT_TRUE(has_line("DEBUG WS client: dedup hit, skipping job_id=j1"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AssignmentTest, AnIdPushedOutOfTheRingRunsAgain) {
  script({json_answer("GET", "/api/jobs/j1", "{}", 404)});
  // j1 plus 999 other ids fill the 1000-slot ring exactly, which leaves j1 as the oldest entry
  // still held.
  state_->record("j1");
  for (int i = 0; i < 999; ++i) state_->record("other-" + std::to_string(i));
  EXPECT_TRUE(handle(assignment("j1")));
  EXPECT_TRUE(requests().empty()) << "still among the last 1000";
  // The 1001st record evicts j1, so the next delivery fetches again and meets the scripted 404.
  // The ring stays at capacity.
  state_->record("one-more");
  EXPECT_FALSE(handle(assignment("j1")));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(state_->size(), WsClientState::kCapacity);
}

TEST_F(AssignmentTest, TheJobIsTakenFromDataJobThenJobThenTheWholeBody) {
  // The lookup order is checked: data.job wins over a top-level job, a top-level job is used when
  // data has none, and otherwise the whole body is the job.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"a", R"({"success":true,"data":{"job":)" + local_job("a") + R"(},"job":{"id":"wrong"}})"},
      {"b", R"({"data":{"other":1},"job":)" + local_job("b") + "}"},
      {"c", local_job("c")},
  };
  for (const auto& [id, body] : bodies) {
    SCOPED_TRACE(id);
    script({json_answer("GET", "/api/jobs/" + id, body)});
    EXPECT_TRUE(handle(assignment(id)));
    EXPECT_TRUE(has_line("INFO WS client: executing job 'copy' (" + id + ")"));
  }
}

TEST_F(AssignmentTest, DataHoldingTheJobItselfIsReadWholeAndFailsWithoutThePassword) {
  // With no job under data and no top-level job, the whole body is decoded, so the fields nested
  // inside data are not found at the top.
  const std::string body = R"({"data":{"id":"j1","name":"n","password":"secret"},"success":true})";
  script({json_answer("GET", "/api/jobs/j1", body)});
  auto handled = handle(assignment("j1"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(
      handled.error(),
      R"(deserialize job details: missing field `id` (payload: {"data":{"id":"j1","name":"n"},"success":true}))");
  // A failed decode stops before any run is created.
  EXPECT_EQ(of_method("POST").size(), 0u);
}

TEST_F(AssignmentTest, BadPortFailsWithEveryMemberButThePassword) {
  const std::string job = R"({"id":"j1","name":"n","source":"/a","destination":"/b","protocol":"sftp",)"
                          R"("password":"hunter2","port":70000,"nested":[{"password":"x","keep":1}]})";
  script({json_answer("GET", "/api/jobs/j1", job)});
  auto handled = handle(assignment("j1"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error(),
            R"(deserialize job details: invalid value: integer `70000`, expected u16 (payload: )"
            R"({"id":"j1","name":"n","source":"/a","destination":"/b","protocol":"sftp","port":70000,)"
            R"("nested":[{"keep":1}]}))");
  EXPECT_THAT(handled.error(), ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(AssignmentTest, FetchFailuresEndTheMessage) {
  script({json_answer("GET", "/api/jobs/j1", "<html>")});
  auto not_json = handle(assignment("j1"));
  ASSERT_FALSE(not_json);
  // A body that is not JSON fails at its first character, and the error gives the parser's line
  // and column.
  EXPECT_THAT(not_json.error(), ::testing::StartsWith("parse error: expected value at line 1 column "));

  // Port 1 on loopback refuses the connection, which gives the transport error. The new id j2
  // avoids the dedup hit left by j1.
  auto refused = handle(assignment("j2"), "http://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(),
              ::testing::StartsWith("HTTP request failed: connection failed: 127.0.0.1:1: "));
}

TEST_F(AssignmentTest, RedirectIsNotFollowed) {
  FakeAnswer moved = json_answer("GET", "/api/jobs/j1", "{}", 302);
  moved.headers.push_back({"Location", server_->url() + "/api/agents/x"});
  // The second answer would serve the Location target. It stays unrequested because a 3xx status
  // comes back as an error.
  script({moved, FakeAnswer{}});
  auto handled = handle(assignment("j1"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error(), "HTTP 302 Found from " + server_->url() + "/api/jobs/j1");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AssignmentTest, IdsStayOneSegmentOfThePath) {
  FakeAnswer missing;
  missing.status = 404;
  script({missing});
  // Each id must become one percent-encoded path segment. Slash, space, ? and # are escaped, a
  // bare .. becomes %2E%2E so it cannot climb, and an existing % is itself escaped to %25.
  for (const std::string id : {"../agents/x", "..", "a b?c#d", "%2e%2e"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(handle(assignment(id)));
  }
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/api/jobs/..%2Fagents%2Fx");
  EXPECT_EQ(seen[1].path, "/api/jobs/%2E%2E");
  EXPECT_EQ(seen[2].path, "/api/jobs/a%20b%3Fc%23d");
  EXPECT_EQ(seen[3].path, "/api/jobs/%252e%252e");
}

TEST_F(AssignmentTest, RunAndReportUseTheFetchedIdEncoded) {
  // The message names msg-id, but later paths use the fetched job's own id ../x, encoded as one
  // segment. The run id r/1 likewise becomes r%2F1.
  script({json_answer("GET", "/api/jobs/msg-id", local_job("../x")),
          json_answer("POST", "/api/jobs/..%2Fx/runs", R"({"run":{"id":"r/1"}})"),
          json_answer("PATCH", "/api/jobs/..%2Fx/runs/r%2F1", "{}")});
  ASSERT_TRUE(handle(assignment("msg-id")));
  const auto patches = of_method("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/jobs/..%2Fx/runs/r%2F1");
}

TEST_F(AssignmentTest, RunIdIsTheFirstStringMember) {
  // data.run.id is a number and is passed over. data.id is the first string found, ahead of run.id
  // at the top. A default answer serves the PATCH.
  script({json_answer("GET", "/api/jobs/j1", local_job("j1")),
          json_answer("POST", "/api/jobs/j1/runs",
                      R"({"data":{"run":{"id":7},"id":"r-data"},"run":{"id":"r-run"}})"),
          FakeAnswer{}});
  ASSERT_TRUE(handle(assignment("j1")));
  ASSERT_EQ(of_method("PATCH").size(), 1u);
  EXPECT_EQ(of_method("PATCH")[0].path, "/api/jobs/j1/runs/r-data");
}

TEST_F(AssignmentTest, WithoutARunIdTheJobRunsAndNothingIsReported) {
  // These are three ways to end up with no run id: a non-string id, an error status and an
  // unparsable body. Each only logs a warning while the job still runs.
  const std::vector<std::pair<FakeAnswer, std::string>> answers = {
      {json_answer("POST", "/api/jobs/j1/runs", R"({"data":{"run":{"id":1}}})"),
       "WARN WS client: no run ID in create-job-run response"},
      {json_answer("POST", "/api/jobs/j1/runs", "{}", 500),
       "WARN WS client: create job run failed: HTTP 500 Internal Server Error"},
      {json_answer("POST", "/api/jobs/j1/runs", "{"),
       "WARN WS client: failed to parse create-job-run response: "},
  };
  for (const auto& [answer, warning] : answers) {
    SCOPED_TRACE(warning);
    // A fresh dedup state and a reset server let j1 be handled again each round. The queue is
    // kept, so its completed count grows to three.
    state_ = std::make_shared<WsClientState>();
    ASSERT_TRUE(server_->reset());
    script({json_answer("GET", "/api/jobs/j1", local_job("j1")), answer});
    ASSERT_TRUE(handle(assignment("j1")));
    bool warned = false;
    for (const auto& line : lines()) warned = warned || line.starts_with(warning);
    EXPECT_TRUE(warned);
    EXPECT_TRUE(of_method("PATCH").empty());
  }
  EXPECT_EQ(queue_->queue_stats().completed, 3u);
}

TEST_F(AssignmentTest, RefusedReportIsOnlyLogged) {
  script({json_answer("GET", "/api/jobs/j1", local_job("j1")),
          json_answer("POST", "/api/jobs/j1/runs", R"({"run":{"id":"r1"}})"),
          json_answer("PATCH", "/api/jobs/j1/runs/r1", "{}", 403)});
  ASSERT_TRUE(handle(assignment("j1")));
  // A rejected report leaves the handling successful, and only a warning records it.
  EXPECT_TRUE(has_line("WARN WS client: report job run failed: HTTP 403 Forbidden"));
}

TEST_F(AssignmentTest, TrailingSlashesOfTheDashboardUrlAreDropped) {
  script({json_answer("GET", "/api/jobs/j1", local_job("j1")),
          json_answer("POST", "/api/jobs/j1/runs", R"({"run":{"id":"r1"}})"),
          json_answer("PATCH", "/api/jobs/j1/runs/r1", "{}")});
  // All trailing slashes of the base are removed before paths are appended, so no empty segments
  // appear.
  ASSERT_TRUE(handle(assignment("j1"), server_->url() + "///"));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/jobs/j1");
  EXPECT_EQ(seen[1].path, "/api/jobs/j1/runs");
  EXPECT_EQ(seen[2].path, "/api/jobs/j1/runs/r1");
}

TEST(OneShotJobTest, DefaultsAndFetchedValues) {
  // The last two members are left empty, and the job then takes the defaults checked below: 3
  // retries and 1000 ms backoff.
  RemoteJobDetails details{"j1", "n", "/a", "/b", "sftp", true, "h", 2222, "u", "p", "/k", "gzip", {}, {}};
  const auto now = time::parse_rfc3339("2025-03-04T05:06:07.5+00:00").value();
  const jobs::ScheduledJob job = one_shot_job(details, now);
  EXPECT_EQ(job.id, "j1");
  EXPECT_EQ(job.server_job_id, "j1");
  EXPECT_EQ(job.schedule, "oneshot");
  EXPECT_TRUE(job.enabled);
  // The creation time is the given instant in RFC 3339 with milliseconds, so half a second becomes
  // .500.
  EXPECT_EQ(job.created_at, "2025-03-04T05:06:07.500+00:00");
  EXPECT_EQ(job.max_retries, 3);
  EXPECT_EQ(job.retry_backoff_ms, 1000u);
  EXPECT_EQ(job.host, "h");
  EXPECT_EQ(job.port, 2222);
  EXPECT_EQ(job.username, "u");
  EXPECT_EQ(job.password, "p");
  EXPECT_EQ(job.private_key_path, "/k");
  EXPECT_FALSE(job.hooks);
  EXPECT_FALSE(job.exclude_patterns);
  EXPECT_FALSE(job.last_run_at);
  EXPECT_EQ(job.max_bandwidth_mbps, 0u);

  details.max_retries = 0;
  details.retry_backoff_ms = 5;
  EXPECT_EQ(one_shot_job(details, now).max_retries, 0);
  EXPECT_EQ(one_shot_job(details, now).retry_backoff_ms, 5u);
  // Beyond the executor's range it is capped, never turned negative (no attempt).
  details.max_retries = 4'000'000'000u;
  // 4'000'000'000 exceeds the signed 32-bit maximum, so it is clamped to 2147483647.
  EXPECT_EQ(one_shot_job(details, now).max_retries, 2147483647);
}

TEST(WsClientStateTest, KeepsTheLastThousandIds) {
  WsClientState state;
  // Records 1001 ids, 0 to 1000, so the first one, 0, is evicted.
  for (int i = 0; i <= 1000; ++i) state.record(std::to_string(i));
  EXPECT_EQ(state.size(), 1000u);
  EXPECT_FALSE(state.contains("0"));
  EXPECT_TRUE(state.contains("1"));
  EXPECT_TRUE(state.contains("1000"));
  // Membership is by exact string, so a near match with a trailing space is not found.
  EXPECT_FALSE(state.contains("100 "));
}

}  // namespace
}  // namespace zyr::ws_client::testing
