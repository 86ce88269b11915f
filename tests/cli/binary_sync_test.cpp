// The server sync of `start` end to end: the real binary, the fake dashboard
// and the agent's own database file, with a sync period of 100 ms.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fault_injection.hpp"
#include "jobs/persistence.hpp"
#include "log_assertions.hpp"
#include "peers/fake_dashboard.hpp"
#include "running_agent.hpp"
#include "support/conditions.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::count_of;
using zyr::testing::FakeDashboard;
using zyr::testing::json_answer;
using zyr::testing::RecordedRequest;

// Written to the config as api_key; no request may carry it, since every recorded request is
// checked for kAgentKey instead.
constexpr const char* kApiKey = "zyrpk_0123456789abcdef";
// Written as agent_key; an empty one in its place leaves the agent unregistered, with no sync task
// and no requests.
constexpr const char* kAgentKey = "sync-agent-key";

// Counts matches that may overlap, because each search restarts one character past the last
// match's start: "aaa" with "aa" gives 2.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

// Each test gets its own fake dashboard and home folder, and an environment whose sync period of
// 100 ms makes many cycles fit in a few seconds.
class StartSyncTest : public ::testing::Test {
 protected:
  // The assertion stops the test before dashboard_ is ever used when the dashboard cannot start;
  // NO_COLOR=1 asks for output without colour codes, which the text matches below compare against.
  void SetUp() override {
    auto started = FakeDashboard::start();
    ASSERT_TRUE(started) << started.error();
    dashboard_ = std::move(*started);
    env_ = agent_environment(temp_ / "home");
    env_.push_back("NO_COLOR=1");
    env_.push_back("ZYR_SERVER_SYNC_PERIOD_MS_FOR_TESTING=100");
  }

  // The config and the store sit where the agent looks under the home that agent_environment gives
  // it.
  fs::path config_file() const { return temp_ / "home" / ".config" / "zyr-agent" / "config.toml"; }
  fs::path database() const { return temp_ / "home" / ".local" / "share" / "zyr-agent" / "agent.db"; }

  // The agent id a9 is the one the scripted paths (/api/jobs/agent/a9) name; kReceiverOff is
  // appended to every config.
  void write_config(const std::string& agent_key) const {
    fs::create_directories(config_file().parent_path());
    zyr::testing::write_file(config_file(), "dashboard_url = \"" + dashboard_->url() + "\"\napi_key = \"" +
                                                kApiKey + "\"\napp_version = \"0.6.1\"\nagent_id = \"a9\"\n" +
                                                "agent_key = \"" + agent_key + "\"\n" + kReceiverOff);
  }

  // With at_least 0 it returns what is recorded now; otherwise it waits up to 30 s for that many.
  // A failure counts as a non-fatal expectation and gives an empty list, so the caller goes on.
  std::vector<RecordedRequest> requests(std::size_t at_least = 0) const {
    auto got = dashboard_->requests(at_least, std::chrono::seconds(at_least == 0 ? 0 : 30));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<RecordedRequest>{};
  }

  // Declared before dashboard_, so the folder outlives the dashboard as members are destroyed in
  // reverse order.
  zyr::testing::TempDir temp_;
  std::unique_ptr<FakeDashboard> dashboard_;
  std::vector<std::string> env_;
};

TEST_F(StartSyncTest, ARegisteredAgentImportsRunsAndReportsDashboardJobsAndKeepsTheTriggers) {
  write_config(kAgentKey);
  zyr::testing::write_file(temp_ / "in.txt", "from the dashboard");
  // srv-1 is a one-shot copy of in.txt to out.txt with an empty schedule; srv-2 asks for
  // maxRetries 9, yet the stored row below is expected to keep 3.
  const std::string jobs =
      R"({"success":true,"data":{"jobs":[{"id":"srv-1","name":"copy","schedule":"","source":")" +
      (temp_ / "in.txt").string() + R"(","destination":")" + (temp_ / "out.txt").string() +
      R"(","protocol":"local","enabled":true,"oneShot":true},)"
      R"({"id":"srv-2","name":"nightly","schedule":"0 0 3 * * *","source":"/in","destination":"/out",)"
      R"("protocol":"local","enabled":true,"maxRetries":9}]}})";
  const std::string triggers =
      R"({"success":true,"data":{"triggers":[{"id":"t-1","name":"Inbox","status":"active","watchPath":"/in",)"
      R"("globPattern":"*","recursive":false,"debounceSeconds":1,"destination":"/out","protocol":"local"}]}})";
  // The answers for the triggers, the jobs, the run's creation and its completion, and the
  // heartbeat.
  ASSERT_TRUE(dashboard_->script(
      {json_answer("GET", "/api/triggers/agent/a9", triggers), json_answer("GET", "/api/jobs/agent/a9", jobs),
       json_answer("POST", "/api/jobs/srv-1/runs", R"({"success":true,"data":{"run":{"id":"run-1"}}})", 201),
       json_answer("PATCH", "/api/jobs/srv-1/runs/run-1", "{}"),
       json_answer("POST", "/api/agents/heartbeat", "{}")}));

  // write_config adds kReceiverOff.
  RunningAgent agent({"start"}, env_, temp_.path());
  ASSERT_TRUE(agent.wait_for_out("Server sync: oneShot job 'copy' completed: "))
      << agent.out() << agent.err();
  // More cycles: the one-shot job is not run again, the known jobs are not
  // imported again.
  ASSERT_TRUE(zyr::testing::wait_until([&] {
    // Four job polls mean at least three cycles after the one that imported and ran srv-1.
    return count_of(requests(), "GET", "/api/jobs/agent/a9") >= 4;
  })) << agent.out();
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.err();

  const std::string out = agent.out();
  EXPECT_TRUE(contains_in_order(
      out,
      {"zyr_agent_cli: File watcher started", "zyr_agent_cli: Trigger watcher callbacks registered",
       "zyr_agent_cli: Synced 1 triggers from server", "zyr_agent_cli: File watcher updated with 1 triggers",
       "zyr_agent_cli: Server sync: imported job 'copy' (server_id=srv-1)",
       "zyr_agent_cli: Server sync: imported job 'nightly' (server_id=srv-2)",
       "zyr_agent_cli: Server sync: imported 2 new job(s)",
       "zyr_agent_cli: Server sync: executing oneShot job 'copy'",
       "zyr_agent_cli: Server sync: oneShot job 'copy' completed: ", "zyr_agent_cli: Stopping heartbeat task",
       "zyr_agent_cli: Stopping server sync task",
       "zyr_agent_cli: Step 3: Transfer status before shutdown wait:",
       // The one-shot run had a queue of its own.
       "zyr_agent_cli:   - Completed: 0", "Agent stopped.\n"}));
  // One execution across all cycles: the one-shot job is not run again.
  EXPECT_EQ(occurrences(out, "Server sync: executing oneShot job"), 1u);
  // Three: one line per imported job plus the summary "imported 2 new job(s)"; a later cycle
  // importing again would add more.
  EXPECT_EQ(occurrences(out, "Server sync: imported "), 3u);
  EXPECT_EQ(zyr::testing::read_file(temp_ / "out.txt"), "from the dashboard");

  const auto seen = requests();
  EXPECT_EQ(count_of(seen, "POST", "/api/jobs/srv-1/runs"), 1u);
  ASSERT_EQ(count_of(seen, "PATCH", "/api/jobs/srv-1/runs/run-1"), 1u);
  const std::size_t job_polls = count_of(seen, "GET", "/api/jobs/agent/a9");
  const std::size_t trigger_polls = count_of(seen, "GET", "/api/triggers/agent/a9");
  EXPECT_GE(job_polls, 4u);
  // Every cycle polls the triggers first; the signal may come between the two.
  EXPECT_TRUE(trigger_polls == job_polls || trigger_polls == job_polls + 1)
      << trigger_polls << " " << job_polls;
  for (const auto& request : seen) {
    SCOPED_TRACE(request.method + " " + request.path);
    // This holds for every request, including the heartbeat and the run's POST and PATCH.
    EXPECT_EQ(request.header("X-API-Key"), kAgentKey);  // the agent key, not the configured API key
    if (request.method == "PATCH") {
      EXPECT_EQ(request.body, R"({"status":"completed"})");
    }
  }

  // Opened only after the agent has exited, so the rows read are the ones it left.
  auto connection = zyr::testing::open_database_at(database());
  ASSERT_TRUE(connection) << connection.error();
  auto stored = jobs::list_jobs(*connection);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& job : *stored) {
    SCOPED_TRACE(job.name);
    // srv-1 came with an empty schedule and oneShot true, and is stored as "oneshot".
    EXPECT_EQ(job.schedule, job.server_job_id == "srv-1" ? "oneshot" : "0 0 3 * * *");
    // Neither job keeps the server's maxRetries of 9; both carry 3 retries and 1000 ms of backoff.
    EXPECT_EQ(job.max_retries, 3);
    EXPECT_EQ(job.retry_backoff_ms, 1000u);
  }
}

// An imported job whose commit cannot be flushed: the line says the job may
// be saved. Its frames are not the live store's, so the next cycle imports it
// again, into one row.
TEST_F(StartSyncTest, AnImportWhoseCommitIsNotFlushedSaysTheJobMayBeSaved) {
  write_config(kAgentKey);
  {
    // Made first, so that the import's commit is the first flush of the log.
    auto made = zyr::testing::open_database_at(database());
    ASSERT_TRUE(made) << made.error();
  }
  const std::string jobs =
      R"({"success":true,"data":{"jobs":[{"id":"srv-2","name":"nightly","schedule":"0 0 3 * * *",)"
      R"("source":"/in","destination":"/out","protocol":"local","enabled":false}]}})";
  ASSERT_TRUE(dashboard_->script(
      {json_answer("GET", "/api/jobs/agent/a9", jobs), json_answer("POST", "/api/agents/heartbeat", "{}")}));
  // Only the first fdatasync, limited to the log's own path, fails with EIO.
  const auto env = with_entries(
      env_, fault_environment({database().string() + "-wal$"}, "fdatasync:1:EIO", temp_ / "import.trace"));
  // write_config adds kReceiverOff.
  RunningAgent agent({"start"}, env, temp_.path());
  // Seen on a later cycle, after the failed one.
  ASSERT_TRUE(agent.wait_for_out("Server sync: imported job 'nightly' (server_id=srv-2)"))
      << agent.out() << agent.err();
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.err();
  // The failure comes first and then the import that succeeded on the next cycle.
  EXPECT_TRUE(contains_in_order(
      agent.out(),
      {"Server sync: failed to import job: Failed to commit transaction: the job's row could not be "
       "flushed to disk (Input/output error (os error 5)); the job may be saved: `jobs list` shows "
       "whether",
       "Server sync: imported job 'nightly' (server_id=srv-2)"}));

  auto connection = zyr::testing::open_database_at(database());
  ASSERT_TRUE(connection) << connection.error();
  auto stored = jobs::list_jobs(*connection);
  ASSERT_TRUE(stored) << stored.error();
  // One row, though the job was imported twice.
  EXPECT_EQ(stored->size(), 1u);
}

TEST_F(StartSyncTest, AnUnregisteredAgentRunsNoSync) {
  write_config("");
  // write_config adds kReceiverOff.
  RunningAgent agent({"start"}, env_, temp_.path());
  // "(unregistered)" in the banner marks the empty agent key taking effect.
  ASSERT_TRUE(agent.wait_for_out("ZYR Agent started (unregistered). Press Ctrl+C to stop.\n")) << agent.out();
  // No sync task exists: the shutdown would say it stops one.
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.err();
  // Not even a heartbeat reaches the dashboard.
  EXPECT_TRUE(requests().empty());
  const std::string out = agent.out();
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Stopping server sync task")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("File watcher started")));
}

// A dashboard that refuses everything: the sync goes on cycling and the agent
// still shuts down in order.
TEST_F(StartSyncTest, FailingPollsNeverStopTheAgent) {
  write_config(kAgentKey);
  // Every job poll gets a 500 and every trigger poll text that is not JSON.
  ASSERT_TRUE(dashboard_->script({json_answer("GET", "/api/jobs/agent/a9", "{}", 500),
                                  json_answer("GET", "/api/triggers/agent/a9", "[not json", 200)}));
  // write_config adds kReceiverOff.
  RunningAgent agent({"start"}, env_, temp_.path());
  ASSERT_TRUE(agent.wait_for_out("Press Ctrl+C to stop.\n")) << agent.out();
  // Eight requests mean cycles kept coming after each failure.
  ASSERT_GE(requests(8).size(), 8u);
  // SIGTERM here rather than SIGINT: both shut the agent down in order with exit status 0.
  agent.send_signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.err();
  const std::string out = agent.out();
  EXPECT_TRUE(contains_in_order(out, {"zyr_agent_cli: File watcher started",
                                      "zyr_agent_cli: Stopping server sync task", "Agent stopped.\n"}));
  // No failed poll is ever reported as synced or imported.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Synced ")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Server sync: imported")));
}

}  // namespace
}  // namespace zyr::cli::testing
