// The server sync task against the fake dashboard and a real database file.
// Cycles are counted on a fake clock: the test sets the queue's shutdown flag
// at the wait before cycle N + 1, so exactly N cycles run and the task ends by
// itself, and it can look at (or change) the world at every wait.

#include "dashboard/sync.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/dashboard_test_support.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "peers/peer_process.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace zyr::dashboard {
namespace {

namespace fs = std::filesystem;
using ::zyr::testing::count_of;
using ::zyr::testing::FakeAnswer;
using ::zyr::testing::FakeClock;
using ::zyr::testing::json_answer;
using ::zyr::testing::RecordedRequest;

// Tests for the dashboard sync task, run against a scripted HTTP server and an agent database in a
// temporary directory, and for import_server_jobs and imported_job called on their own. The
// fixture opens its own connection in SetUp so that it can read what the task stores. script or
// script_jobs sets the server's answers, and run_cycles starts the task with a sleep hook that can
// re-script or change files at each wait. After the task returns, a test checks the recorded
// requests, the sync's log lines and the stored jobs. The shared queue_ is the only way the task
// is told to stop, and registry_ is filled through an options hook.
constexpr const char* kAgentKey = "agent-key";
constexpr const char* kAgentId = "agent-1";
constexpr const char* kJobsPath = "/api/jobs/agent/agent-1";
constexpr const char* kTriggersPath = "/api/triggers/agent/agent-1";

// Wraps comma-separated job elements in the success envelope the job poll reads. An empty argument
// gives an empty list, which is how script_jobs("") answers with no jobs.
std::string jobs_envelope(const std::string& elements) {
  return R"({"success":true,"data":{"jobs":[)" + elements + "]}}";
}
std::string triggers_envelope(const std::string& elements) {
  return R"({"success":true,"data":{"triggers":[)" + elements + "]}}";
}
// Answer to the POST that creates a run record; the id given here becomes the last segment of the
// PATCH path the sync uses to report the outcome, e.g. run-1 gives /api/jobs/srv-o/runs/run-1.
std::string run_envelope(const std::string& run_id) {
  return R"({"success":true,"data":{"run":{"id":")" + run_id + R"("}}})";
}

// One element of the dashboard's job list with the required keys and `extra`.
std::string job_json(const std::string& id, const std::string& name, const std::string& source,
                     const std::string& destination, const std::string& extra = "") {
  // Every job starts with schedule "0 0 * * *", local protocol and enabled true. Keys in `extra`
  // come after these, so a repeated key such as "enabled":false appears twice in the object, and
  // the tests expect the later value to be the one used.
  std::string text = R"({"id":")" + id + R"(","name":")" + name + R"(","schedule":"0 0 * * *","source":")" +
                     source + R"(","destination":")" + destination + R"(","protocol":"local","enabled":true)";
  // Only a non-empty extra adds a comma, so `extra` itself must not start or end with one.
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

// debounceSeconds 2 is expected back as debounce_ms 2000 in the registry.
std::string trigger_json(const std::string& id) {
  return R"({"id":")" + id +
         R"(","name":"Inbox","status":"enabled","watchPath":"/in","globPattern":"*.csv","recursive":false,)"
         R"("debounceSeconds":2,"destination":"/out","protocol":"local"})";
}

// No path is set, so this one entry answers the PATCH calls of two jobs with different run paths
// in the in-memory-record test.
FakeAnswer any_patch() {
  FakeAnswer answer;
  answer.method = "PATCH";
  answer.body = "{}";
  return answer;
}

// CapturedLogFirst is listed first, so it is constructed before the client base and its server,
// and it is destroyed after them.
class ServerSyncTest : protected testing_support::CapturedLogFirst, public testing_support::ClientTest {
 protected:
  // A fatal failure in start_server ends SetUp before the database is opened, so connection_ stays
  // empty and the test body does not run.
  void SetUp() override {
    start_server();
    if (HasFatalFailure()) return;
    // The fixture opens the same file the task will open. This creates the database file before
    // the task starts and lets tests inspect rows through connection_.
    auto opened = zyr::testing::open_database_at(database_path_);
    ASSERT_TRUE(opened) << opened.error();
    connection_.emplace(std::move(*opened));
  }

  // Fake clocks for the cycles and for the client's retry pauses, and the
  // registry kept for looking at.
  ServerSyncOptions options() {
    // sync_clock_ paces the sync loop and records its waits; clock_ from the client base only
    // takes the client's retry pauses, which pauses() later reads.
    ServerSyncOptions options;
    options.clock = sync_clock_;
    options.client_seams.clock = clock_;
    // Called when the task builds its trigger registry. A weak_ptr keeps the test from holding it
    // alive, and registry_ stays empty if the task never builds one.
    options.registry_created_for_testing = [this](std::weak_ptr<TriggerWatcher> registry) {
      registry_ = std::move(registry);
    };
    return options;
  }

  // Runs the task until exactly `cycles` cycles are done. `before_cycle(n)`
  // runs at the wait before cycle n, from 1 to cycles + 1 (the last one after
  // the last cycle).
  void run_cycles(std::size_t cycles, ServerSyncOptions options,
                  std::function<void(std::size_t)> before_cycle = {}, std::string url = {}) {
    // The sleep number starts at 1 for the wait before the first cycle. before_cycle runs before
    // the flag is set, so at wait cycles + 1 it still sees the state after the last cycle. The
    // loop notices the shutdown after that wait returns and ends.
    sync_clock_->on_sleep([this, cycles, before_cycle](std::size_t number) {
      if (before_cycle) before_cycle(number);
      if (number == cycles + 1) queue_->initiate_shutdown();
    });
    // run returns only after the task has finished, so locals captured by reference in
    // before_cycle or in run_one_shot outlive every call.
    run(run_server_sync(database_path_.string(), url.empty() ? server_->url() : url, kAgentKey, kAgentId,
                        queue_, std::move(options)));
  }

  // The server matches answers by method and path, not by position, and each answer serves every
  // later request until the next script call. This is why the first test sees the trigger GET
  // before the job GET although jobs are listed first here.
  void script_jobs(const std::string& elements, std::vector<FakeAnswer> more = {}) {
    std::vector<FakeAnswer> answers = {json_answer("GET", kJobsPath, jobs_envelope(elements)),
                                       json_answer("GET", kTriggersPath, triggers_envelope(""))};
    answers.insert(answers.end(), more.begin(), more.end());
    script(std::move(answers));
  }

  // The sync's own lines ("LEVEL message").
  std::vector<std::string> lines() const { return log_.lines_of(kServerSyncLogTarget); }
  // Counts exact matches of the whole line, including its level prefix.
  std::size_t line_count(const std::string& line) const {
    std::size_t found = 0;
    for (const auto& each : lines()) found += each == line ? 1 : 0;
    return found;
  }
  ::testing::AssertionResult has_lines_in_order(const std::vector<std::string>& wanted) const {
    const auto all = lines();
    std::size_t at = 0;
    for (const auto& line : wanted) {
      while (at < all.size() && all[at] != line) ++at;
      if (at == all.size()) {
        std::string got;
        for (const auto& each : all) got += each + "\n";
        return ::testing::AssertionFailure() << "missing (in order): " << line << "\nin:\n" << got;
      }
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  // Uses EXPECT rather than ASSERT so that a failed listing is reported and the caller still gets
  // a list, which is empty in that case.
  std::vector<jobs::ScheduledJob> stored_jobs() {
    auto listed = jobs::list_jobs(*connection_);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<jobs::ScheduledJob>{};
  }
  // Returns the first job whose server id matches; jobs created only locally have no server id and
  // never match.
  std::optional<jobs::ScheduledJob> stored_by_server_id(const std::string& server_id) {
    for (auto& job : stored_jobs()) {
      if (job.server_job_id == server_id) return job;
    }
    return std::nullopt;
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  ::zyr::testing::TempDir dir_;
  // Initialized after dir_ because it is declared after it. A test may point it elsewhere before
  // run_cycles, while connection_ stays on the file that SetUp opened.
  fs::path database_path_ = dir_ / "agent.db";
  std::optional<db::Connection> connection_;
  // Handed to the task; calling initiate_shutdown on it is what makes the loop stop.
  std::shared_ptr<core::TransferQueue> queue_ = core::new_transfer_queue();
  std::shared_ptr<FakeClock> sync_clock_ = FakeClock::make();
  std::weak_ptr<TriggerWatcher> registry_;
};

// Nothing is requested before the first wait, yet the watcher lines are already logged, so the
// database is opened when the task starts while polling waits one 30 s period.
TEST_F(ServerSyncTest, FirstCycleComesOnePeriodAfterTheStartAndTheDatabaseIsCheckedAtOnce) {
  script_jobs("");
  std::vector<std::size_t> requests_before;
  std::vector<std::string> lines_before_first;
  run_cycles(2, options(), [&](std::size_t number) {
    requests_before.push_back(requests().size());
    if (number == 1) lines_before_first = lines();
  });

  using std::chrono::seconds;
  // Two cycles give three waits: the third, at 90 s, is where run_cycles sets the shutdown flag.
  EXPECT_EQ(sync_clock_->sleeps(), (std::vector<SteadyTime>{FakeClock::kSteadyStart + seconds(30),
                                                            FakeClock::kSteadyStart + seconds(60),
                                                            FakeClock::kSteadyStart + seconds(90)}));
  // The request counts at waits 1, 2 and 3 are 0, 2 and 4: each cycle makes exactly two requests.
  EXPECT_EQ(requests_before, (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(lines_before_first, (std::vector<std::string>{"INFO File watcher started",
                                                          "INFO Trigger watcher callbacks registered"}));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  // Even indexes are trigger polls and odd ones are job polls, so inside each cycle the triggers
  // are polled before the jobs.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path, i % 2 == 0 ? kTriggersPath : kJobsPath);
    EXPECT_EQ(seen[i].header("X-API-Key"), kAgentKey);
  }
  // An empty job list ends the cycle without a line.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO File watcher started", "INFO Trigger watcher callbacks registered",
                         "INFO Synced 0 triggers from server", "INFO Synced 0 triggers from server",
                         "INFO Shutdown in progress, stopping server sync loop"}));
}

TEST_F(ServerSyncTest, LateTicksFireAtOnceUntilTheGridIsCaughtUp) {
  script_jobs("");
  // The second cycle ends 75 s late, at start + 135 s: the points at 90 s and
  // 120 s are due already and come at once, then the timer is back on its
  // grid. The shutdown comes at the third wait, so four cycles run.
  run_cycles(2, options(), [&](std::size_t number) {
    if (number == 2) sync_clock_->advance(std::chrono::seconds(75));
  });
  using std::chrono::seconds;
  // Only real waits are recorded and counted by on_sleep. The catch-up ticks at 90 s and 120 s add
  // no entry, so the third wait, at 150 s, is the one where the flag is set.
  EXPECT_EQ(sync_clock_->sleeps(), (std::vector<SteadyTime>{FakeClock::kSteadyStart + seconds(30),
                                                            FakeClock::kSteadyStart + seconds(60),
                                                            FakeClock::kSteadyStart + seconds(150)}));
  // Two planned cycles plus the two catch-up ticks at 90 s and 120 s give four job polls.
  EXPECT_EQ(count_of(requests(), "GET", kJobsPath), 4u);
}

// The first list holds A with many optional keys, a second element with A's id, the known job's id
// with new values, an element missing required fields, and a disabled B.
TEST_F(ServerSyncTest, NewJobsAreImportedOnceAndKnownOnesAreNeverTouched) {
  jobs::ScheduledJob known;
  known.id = "11111111-1111-4111-8111-111111111111";
  known.name = "known locally";
  known.schedule = "5 5 * * *";
  known.source = "/known/in";
  known.destination = "/known/out";
  known.protocol = "local";
  known.created_at = "2026-01-01T00:00:00+00:00";
  known.server_job_id = "srv-known";
  known.max_retries = 7;
  jobs::ScheduledJob local_only = known;
  local_only.id = "22222222-2222-4222-8222-222222222222";
  local_only.name = "local only";
  local_only.server_job_id.reset();
  // known carries a server id, so the import must treat it as already present; local_only has none
  // and must not be matched to anything.
  ASSERT_TRUE(jobs::save_job(*connection_, known));
  ASSERT_TRUE(jobs::save_job(*connection_, local_only));

  script_jobs(job_json("srv-a", "A", "/a/in", "/a/out",
                       R"("maxRetries":9,"retryBackoffMs":5,"hooks":{"pre_transfer":"echo hi"},)"
                       R"("compress":"yes","compression":"zstd","compressionLevel":3,"host":"h.example",)"
                       R"("port":2222,"username":"u","password":"pw","privateKeyPath":"/k")") +
              "," + job_json("srv-a", "A again", "/x", "/y") + "," +
              job_json("srv-known", "known renamed", "/new/in", "/new/out", R"("enabled":false)") +
              R"(,{"id":"srv-broken","schedule":"* * * * *"},)" +
              job_json("srv-b", "B", "/b/in", "/b/out", R"("enabled":false)"));
  std::vector<jobs::ScheduledJob> after_first;
  // At wait 2 the test reads the stored jobs left after cycle 1, then changes the list for cycle
  // 2. The later cycle's answers show that imports add jobs and never update or delete them.
  run_cycles(2, options(), [&](std::size_t number) {
    if (number != 2) return;
    after_first = stored_jobs();
    // The dashboard changes A, forgets B and adds C.
    script_jobs(job_json("srv-a", "A renamed", "/changed/in", "/changed/out",
                         R"("schedule":"1 1 * * *","enabled":false)") +
                "," + job_json("srv-c", "C", "/c/in", "/c/out"));
  });

  // After cycle 1 there are four jobs: the two local ones plus A and B. The repeated srv-a
  // element, the element without required fields and srv-known add nothing.
  EXPECT_EQ(after_first.size(), 4u);
  const auto all = stored_jobs();
  // Five after cycle 2: only C is new, A keeps its first values and B stays though the dashboard
  // dropped it.
  ASSERT_EQ(all.size(), 5u);
  const auto a = stored_by_server_id("srv-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "A");
  EXPECT_EQ(a->schedule, "0 0 * * *");
  EXPECT_EQ(a->source, "/a/in");
  EXPECT_EQ(a->destination, "/a/out");
  EXPECT_TRUE(a->enabled);
  // The dashboard sent maxRetries 9 and retryBackoffMs 5, but the imported job gets 3 and 1000,
  // and hooks, excludes, encryption and bandwidth get their empty values.
  EXPECT_EQ(a->max_retries, 3);
  EXPECT_EQ(a->retry_backoff_ms, 1000u);
  EXPECT_EQ(a->hooks, std::nullopt);
  EXPECT_EQ(a->exclude_patterns, std::nullopt);
  EXPECT_FALSE(a->encryption_enabled);
  EXPECT_EQ(a->max_bandwidth_mbps, 0u);
  EXPECT_EQ(a->last_run_at, std::nullopt);
  EXPECT_EQ(a->next_run_at, std::nullopt);
  EXPECT_EQ(a->host, "h.example");
  EXPECT_EQ(a->port, 2222);
  EXPECT_EQ(a->username, "u");
  EXPECT_EQ(a->password, std::nullopt);  // never stored
  EXPECT_EQ(a->private_key_path, "/k");
  // The local id is a new 36-character id, not the server id, which is kept only in server_job_id.
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_NE(a->id, "srv-a");
  EXPECT_TRUE(time::parse_rfc3339(a->created_at)) << a->created_at;

  const auto b = stored_by_server_id("srv-b");
  ASSERT_TRUE(b);  // gone from the dashboard, kept here
  EXPECT_FALSE(b->enabled);
  EXPECT_TRUE(stored_by_server_id("srv-c"));
  EXPECT_FALSE(stored_by_server_id("srv-broken"));
  auto known_now = jobs::get_job(*connection_, known.id);
  ASSERT_TRUE(known_now && *known_now);
  // Compared whole against the saved record: the renamed, disabled dashboard copy left no trace on
  // it.
  EXPECT_EQ(**known_now, known);
  auto local_now = jobs::get_job(*connection_, local_only.id);
  ASSERT_TRUE(local_now && *local_now);
  EXPECT_EQ(**local_now, local_only);

  // The per-job lines come before each cycle's total. Cycle 1's total is 2 because only A and B
  // were new.
  EXPECT_TRUE(has_lines_in_order(
      {"INFO Server sync: imported job 'A' (server_id=srv-a)",
       "INFO Server sync: imported job 'B' (server_id=srv-b)", "INFO Server sync: imported 2 new job(s)",
       "INFO Server sync: imported job 'C' (server_id=srv-c)", "INFO Server sync: imported 1 new job(s)"}));
  // Skipping the malformed element and the repeated id logs no warning, and a job without oneShot
  // is never executed.
  for (const auto& line : lines()) {
    EXPECT_FALSE(line.starts_with("WARN")) << line;
    EXPECT_EQ(line.find("A again"), std::string::npos) << line;
    EXPECT_EQ(line.find("executing"), std::string::npos) << line;
  }
  // An ordinary imported job is left to its schedule: no run record is created for it.
  EXPECT_EQ(count_of(requests(), "POST", "/api/jobs/srv-a/runs"), 0u);
}

TEST_F(ServerSyncTest, OneShotJobIsStoredRunOnceAndReportedCompletedEvenWhenDisabled) {
  zyr::testing::write_file(file("in.txt"), "payload");
  // The job is disabled and carries a schedule, yet it must be stored with the schedule "oneshot"
  // and run in the cycle that imports it.
  script_jobs(job_json("srv-o", "O", file("in.txt").string(), file("out.txt").string(),
                       R"("oneShot":true,"enabled":false,"schedule":"* * * * *")"),
              {json_answer("POST", "/api/jobs/srv-o/runs", run_envelope("run-1"), 201),
               json_answer("PATCH", "/api/jobs/srv-o/runs/run-1", "{}")});
  std::optional<std::string> copied;
  // Cycles 2 and 3 poll the same list again. out.txt is deleted at wait 2, so its absence at the
  // end shows that no later cycle ran the job again.
  run_cycles(3, options(), [&](std::size_t number) {
    if (number != 2) return;
    copied = zyr::testing::read_file(file("out.txt"));
    fs::remove(file("out.txt"));  // a second run would bring it back
  });

  EXPECT_EQ(copied, "payload");
  EXPECT_FALSE(fs::exists(file("out.txt")));
  const auto seen = requests();
  ASSERT_EQ(count_of(seen, "POST", "/api/jobs/srv-o/runs"), 1u);
  ASSERT_EQ(count_of(seen, "PATCH", "/api/jobs/srv-o/runs/run-1"), 1u);
  // Requests 0 and 1 are cycle 1's two polls, so the run POST and its PATCH come right after the
  // import, in the same cycle.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2].path, "/api/jobs/srv-o/runs");
  // The run record is created with an empty body; only the PATCH carries a status.
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[3].method, "PATCH");
  EXPECT_EQ(seen[3].body, R"({"status":"completed"})");
  EXPECT_EQ(seen[3].header("X-API-Key"), kAgentKey);

  const auto stored = stored_by_server_id("srv-o");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->schedule, "oneshot");
  EXPECT_FALSE(stored->enabled);
  EXPECT_EQ(stored->last_run_at, std::nullopt);
  // The run is reported only to the dashboard: last_run_at stays null and no local job_runs row is
  // written.
  auto runs = connection_->prepare("SELECT COUNT(*) FROM job_runs");
  ASSERT_TRUE(runs && runs->step());
  EXPECT_EQ(runs->read_i64(0), 0);  // no local run row

  EXPECT_TRUE(has_lines_in_order({"INFO Server sync: imported job 'O' (server_id=srv-o)",
                                  "INFO Server sync: imported 1 new job(s)",
                                  "INFO Server sync: executing oneShot job 'O'"}));
  EXPECT_EQ(line_count("INFO Server sync: executing oneShot job 'O'"), 1u);
  std::size_t completed = 0;
  for (const auto& line : lines()) {
    if (line.starts_with("INFO Server sync: oneShot job 'O' completed: ")) ++completed;
  }
  EXPECT_EQ(completed, 1u);
  // The run had a queue of its own: the shared one saw nothing.
  EXPECT_EQ(queue_->queue_stats(), core::QueueStats{});
}

TEST_F(ServerSyncTest, FailedOneShotIsReportedWithItsError) {
  script_jobs(
      job_json("srv-f", "F", file("missing.txt").string(), file("out.txt").string(), R"("oneShot":true)"),
      {json_answer("POST", "/api/jobs/srv-f/runs", run_envelope("run-9")),
       json_answer("PATCH", "/api/jobs/srv-f/runs/run-9", "{}")});
  // One cycle is enough: the import, the failed run and its report all happen in cycle 1.
  run_cycles(1, options());

  std::optional<std::string> error;
  const std::string prefix = "ERROR Server sync: oneShot job 'F' failed: ";
  for (const auto& line : lines()) {
    // Keeps the text after the prefix of the last matching line, the error the run reported.
    if (line.starts_with(prefix)) error = line.substr(prefix.size());
  }
  ASSERT_TRUE(error) << "no failure line";
  EXPECT_NE(error->find("missing.txt"), std::string::npos) << *error;
  const auto seen = requests();
  ASSERT_EQ(count_of(seen, "PATCH", "/api/jobs/srv-f/runs/run-9"), 1u);
  // The PATCH is the last request of the only cycle, and its body is built from the same error
  // text that was logged.
  EXPECT_EQ(seen.back().body, update_job_run_body("failed", *error, std::nullopt));
  EXPECT_FALSE(fs::exists(file("out.txt")));
}

TEST_F(ServerSyncTest, WithoutARunRecordTheJobRunsAndNothingIsReported) {
  zyr::testing::write_file(file("in.txt"), "x");
  const std::string oneshot = R"("oneShot":true)";
  // The three run-record answers fail in different ways: a 500 status, success false, and a
  // numeric run id where a string is read. In each case the job still runs, no PATCH is sent and
  // no warning is logged.
  script_jobs(job_json("srv-1", "one", file("in.txt").string(), file("out1").string(), oneshot) + "," +
                  job_json("srv-2", "two", file("in.txt").string(), file("out2").string(), oneshot) + "," +
                  job_json("srv-3", "three", file("in.txt").string(), file("out3").string(), oneshot),
              {json_answer("POST", "/api/jobs/srv-1/runs", "{}", 500),
               json_answer("POST", "/api/jobs/srv-2/runs", R"({"success":false,"error":"no"})"),
               json_answer("POST", "/api/jobs/srv-3/runs", R"({"success":true,"data":{"run":{"id":7}}})")});
  run_cycles(1, options());

  for (const char* name : {"out1", "out2", "out3"}) EXPECT_TRUE(fs::exists(file(name))) << name;
  for (const auto& request : requests()) EXPECT_NE(request.method, "PATCH") << request.path;
  for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("WARN")) << line;
  EXPECT_EQ(line_count("INFO Server sync: imported 3 new job(s)"), 1u);
}

TEST_F(ServerSyncTest, OneShotsRunInListOrderEachReportedBeforeTheNextAndReportFailuresAreLogged) {
  zyr::testing::write_file(file("in.txt"), "x");
  // ok copies an existing file; bad reads a file that does not exist, so it fails. Both PATCH
  // answers are server errors.
  script_jobs(
      job_json("srv-ok", "ok", file("in.txt").string(), file("out").string(), R"("oneShot":true)") + "," +
          job_json("srv-bad", "bad", file("nothing").string(), file("out-bad").string(), R"("oneShot":true)"),
      {json_answer("POST", "/api/jobs/srv-ok/runs", run_envelope("r-ok")),
       json_answer("POST", "/api/jobs/srv-bad/runs", run_envelope("r-bad")),
       json_answer("PATCH", "/api/jobs/srv-ok/runs/r-ok", "{}", 500),
       json_answer("PATCH", "/api/jobs/srv-bad/runs/r-bad", "{}", 503)});
  run_cycles(1, options());

  std::vector<std::string> sequence;
  for (const auto& request : requests()) sequence.push_back(request.method + " " + request.path);
  // Each one-shot creates its run record, runs and is reported before the next one's POST, in the
  // order the list gives them.
  EXPECT_EQ(sequence,
            (std::vector<std::string>{"GET /api/triggers/agent/agent-1", "GET /api/jobs/agent/agent-1",
                                      "POST /api/jobs/srv-ok/runs", "PATCH /api/jobs/srv-ok/runs/r-ok",
                                      "POST /api/jobs/srv-bad/runs", "PATCH /api/jobs/srv-bad/runs/r-bad"}));
  // A failed report is logged with the status text and does not stop the next job from running.
  EXPECT_TRUE(has_lines_in_order(
      {"INFO Server sync: executing oneShot job 'ok'",
       "WARN Server sync: failed to report job completion: Failed to update job run: 500 Internal Server "
       "Error",
       "INFO Server sync: executing oneShot job 'bad'",
       "WARN Server sync: failed to report job failure: Failed to update job run: 503 Service Unavailable"}));
}

// Used as run_one_shot: it records the queue and job it was handed and returns the text transfer-1
// as a success, which then shows up after "completed:" in the log. The pointers refer to test
// locals that outlive the task.
runtime::Task<jobs::JobResult> record_and_succeed(std::shared_ptr<core::TransferQueue> queue,
                                                  jobs::ScheduledJob job,
                                                  std::vector<std::shared_ptr<core::TransferQueue>>* queues,
                                                  std::vector<jobs::ScheduledJob>* jobs_run) {
  queues->push_back(std::move(queue));
  jobs_run->push_back(std::move(job));
  co_return std::string("transfer-1");
}

TEST_F(ServerSyncTest, TheRunIsOfTheInMemoryRecordWithFixedRetriesOnAQueueOfItsOwn) {
  // M asks for sftp with credentials, zero retries and a long backoff. The run must still get the
  // fixed retry values while keeping the connection fields.
  script_jobs(job_json("srv-m", "M", "/in", "/out",
                       R"("oneShot":true,"protocol":"sftp","host":"h","port":22,"username":"u",)"
                       R"("password":"pw","privateKeyPath":"/k","maxRetries":0,"retryBackoffMs":99999)") +
                  "," + job_json("srv-n", "N", "/in2", "/out2", R"("oneShot":true)"),
              {json_answer("POST", "/api/jobs/srv-m/runs", run_envelope("r")),
               json_answer("POST", "/api/jobs/srv-n/runs", run_envelope("r")), any_patch()});
  std::vector<std::shared_ptr<core::TransferQueue>> queues;
  std::vector<jobs::ScheduledJob> jobs_run;
  ServerSyncOptions with_recorder = options();
  with_recorder.run_one_shot = [&queues, &jobs_run](std::shared_ptr<core::TransferQueue> queue,
                                                    jobs::ScheduledJob job) {
    return record_and_succeed(std::move(queue), std::move(job), &queues, &jobs_run);
  };
  run_cycles(1, std::move(with_recorder));

  ASSERT_EQ(jobs_run.size(), 2u);
  const jobs::ScheduledJob& m = jobs_run[0];
  EXPECT_EQ(m.name, "M");
  EXPECT_EQ(m.schedule, "oneshot");
  EXPECT_EQ(m.protocol, "sftp");
  // The password is dropped from the stored row but kept in the record handed to the run.
  EXPECT_EQ(m.password, "pw");  // not stored, but the run has it
  EXPECT_EQ(m.host, "h");
  EXPECT_EQ(m.port, 22);
  EXPECT_EQ(m.username, "u");
  EXPECT_EQ(m.private_key_path, "/k");
  EXPECT_EQ(m.max_retries, 3);
  EXPECT_EQ(m.retry_backoff_ms, 1000u);
  EXPECT_EQ(m.hooks, std::nullopt);
  EXPECT_EQ(m.server_job_id, "srv-m");
  EXPECT_EQ(jobs_run[1].name, "N");
  const auto stored = stored_by_server_id("srv-m");
  ASSERT_TRUE(stored);
  // The run received the same record that was stored, with the same local id.
  EXPECT_EQ(stored->id, m.id);

  // Each one-shot got a new queue: neither is the shared queue_, and the two differ.
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_NE(queues[0], queue_);
  EXPECT_NE(queues[1], queue_);
  EXPECT_NE(queues[0], queues[1]);
  EXPECT_TRUE(has_lines_in_order({"INFO Server sync: oneShot job 'M' completed: transfer-1",
                                  "INFO Server sync: oneShot job 'N' completed: transfer-1"}));
}

TEST_F(ServerSyncTest, TheRegistryHoldsTheLastSuccessfulAnswerOnly) {
  const std::string both = triggers_envelope(trigger_json("srv-t1") + "," + trigger_json("srv-t2"));
  // Builds one cycle's answers: the trigger poll with the given body and status, and an empty job
  // list.
  const auto triggers_answer = [](std::string body, int status = 200) {
    return std::vector<FakeAnswer>{json_answer("GET", kTriggersPath, std::move(body), status),
                                   json_answer("GET", kJobsPath, jobs_envelope(""))};
  };
  script(triggers_answer(both));
  std::vector<std::vector<WatchedTrigger>> held;
  TriggerJobCallback job_callback;
  TriggerFiringCallback firing_callback;
  // Wait 1 is skipped because no cycle has run yet. At waits 2 to 7, held receives the registry
  // contents after the previous cycle, and the switch scripts the next cycle: 2 again both
  // triggers, 3 success false, 4 a trigger without a name, 5 a 401 status, 6 data without a
  // triggers key.
  run_cycles(6, options(), [&](std::size_t number) {
    if (number == 1) return;
    const auto registry = registry_.lock();
    ASSERT_NE(registry, nullptr);
    held.push_back(registry->triggers());
    job_callback = registry->job_callback();
    firing_callback = registry->firing_callback();
    switch (number) {
      case 2:
        script(triggers_answer(both));
        break;
      case 3:
        script(triggers_answer(R"({"success":false,"error":"boom"})"));
        break;
      case 4:
        script(triggers_answer(R"({"success":true,"data":{"triggers":[{"id":"x"}]}})"));
        break;
      case 5:
        script(triggers_answer("{}", 401));
        break;
      case 6:
        script(triggers_answer(R"({"success":true,"data":{}})"));
        break;
      default:
        break;
    }
  });

  ASSERT_EQ(held.size(), 6u);
  // After cycles 3 and 4, whose polls failed, the two triggers remain. After cycle 5's 401 and
  // cycle 6's missing key, the registry is empty.
  const std::vector<std::size_t> sizes = {2, 2, 2, 2, 0, 0};
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(held[i].size(), sizes[i]) << "after cycle " << i + 1;
  EXPECT_EQ(held[0][0].server_trigger_id, "srv-t1");
  EXPECT_EQ(held[0][1].server_trigger_id, "srv-t2");
  EXPECT_EQ(held[0][0].debounce_ms, 2000u);
  // The same answer in cycle 2 replaced the entries with new ones carrying new ids, rather than
  // keeping the old entries.
  EXPECT_NE(held[1][0].id, held[0][0].id);  // refilled, not kept
  EXPECT_EQ(held[2][0].id, held[1][0].id);  // a failed poll keeps what was there
  EXPECT_EQ(held[3][0].id, held[1][0].id);

  std::vector<std::string> trigger_lines;
  for (const auto& line : lines()) {
    // Matches both "Trigger" and "trigger", so lines from the watcher and from the poll are
    // collected alike.
    if (line.find("rigger") != std::string::npos) trigger_lines.push_back(line);
  }
  // Cycles 3 and 4 log a DEBUG failure and no update. Cycles 5 and 6 are logged as syncing zero
  // triggers, without a "File watcher updated" line.
  EXPECT_EQ(trigger_lines,
            (std::vector<std::string>{
                "INFO Trigger watcher callbacks registered",
                "INFO Synced 2 triggers from server",
                "INFO File watcher updated with 2 triggers",
                "INFO Synced 2 triggers from server",
                "INFO File watcher updated with 2 triggers",
                "DEBUG Failed to poll triggers: Failed to poll triggers: boom",
                "DEBUG Failed to poll triggers: Failed to parse triggers: missing field `name`",
                "INFO Synced 0 triggers from server",
                "INFO Synced 0 triggers from server",
            }));
  // The job poll runs whatever the trigger poll gave.
  EXPECT_EQ(count_of(requests(), "GET", kJobsPath), 6u);

  // The callbacks hold the task's database path, dashboard URL, key and id.
  ASSERT_NE(job_callback, nullptr);
  ASSERT_NE(firing_callback, nullptr);
  // The callbacks are called after run_cycles has returned, so they work without the task running.
  jobs::ScheduledJob job;
  job.id = "33333333-3333-4333-8333-333333333333";
  job.name = "from trigger";
  job.schedule = "oneshot";
  job.source = "/in/a.csv";
  job.destination = "/out";
  job.protocol = "local";
  job.created_at = "2026-03-01T00:00:00+00:00";
  ASSERT_TRUE((*job_callback)(job));
  // The job callback wrote the job into the database file that connection_ reads.
  EXPECT_TRUE(jobs::get_job(*connection_, job.id).value());
  script({json_answer("POST", "/api/triggers/srv-t1/firings", "{}")});
  ASSERT_TRUE((*firing_callback)("srv-t1", "Inbox", "/in/a.csv", 3, std::nullopt, "detected"));
  // Waits for 13 requests: six cycles with two polls each, plus the firing POST. The 30 s limit
  // covers a firing that is sent after the callback returns.
  auto fired = server_->requests(count_of(requests(), "GET", kJobsPath) * 2 + 1, std::chrono::seconds(30));
  ASSERT_TRUE(fired) << fired.error();
  EXPECT_EQ(fired->back().path, "/api/triggers/srv-t1/firings");
  EXPECT_EQ(fired->back().header("X-API-Key"), kAgentKey);
  // The empty error is left out of the body; only the file, its size and the status are sent.
  EXPECT_EQ(fired->back().body, R"({"matchedFile":"/in/a.csv","fileSize":3,"status":"detected"})");
}

TEST_F(ServerSyncTest, ADatabaseUnreadableAtTheStartMeansNoTriggerRequestsEver) {
  const fs::path later = dir_ / "later" / "agent.db";
  // The directory does not exist yet, so the task cannot open the database at its start.
  // connection_ still reads the file SetUp opened, so stored_jobs is not used in this test.
  database_path_ = later;
  script_jobs(job_json("srv-l", "L", "/in", "/out"));
  bool registry_made = false;
  ServerSyncOptions watched = options();
  watched.registry_created_for_testing = [&registry_made](std::weak_ptr<TriggerWatcher>) {
    registry_made = true;
  };
  // At wait 2 the database becomes openable. Cycle 2's import then works, but the trigger watcher,
  // decided once at the start, is never built.
  run_cycles(2, std::move(watched), [&](std::size_t number) {
    if (number != 2) return;
    fs::create_directories(later.parent_path());
    ASSERT_TRUE(zyr::testing::open_database_at(later));  // readable from now on
  });

  EXPECT_FALSE(registry_made);
  const auto seen = requests();
  EXPECT_EQ(count_of(seen, "GET", kTriggersPath), 0u);
  EXPECT_EQ(count_of(seen, "GET", kJobsPath), 2u);
  ASSERT_FALSE(lines().empty());
  // The failed open at start is the very first line, logged before any cycle.
  EXPECT_EQ(lines()[0], "ERROR Failed to open database for trigger watcher: unable to open database file");
  // Cycle 1 logs the database error for the import, and cycle 2 imports L from the same list, so
  // the job database is opened again in each cycle.
  EXPECT_TRUE(has_lines_in_order({"WARN Server sync: DB error: unable to open database file",
                                  "INFO Server sync: imported job 'L' (server_id=srv-l)"}));
  for (const auto& line : lines()) EXPECT_EQ(line.find("File watcher"), std::string::npos) << line;
}

TEST_F(ServerSyncTest, PollFailuresEndTheCycleAndTheNextOneTriesAgain) {
  // The job poll gets a 403 and the trigger poll a body that is not JSON; neither failure stops
  // the next cycle from polling again.
  script({json_answer("GET", kJobsPath, "{}", 403), json_answer("GET", kTriggersPath, "not json")});
  run_cycles(2, options());
  EXPECT_EQ(line_count("DEBUG Server sync poll failed: Config poll failed: 403 Forbidden"), 2u);
  EXPECT_EQ(count_of(requests(), "GET", kJobsPath), 2u);
  std::size_t parse_failures = 0;
  for (const auto& line : lines()) {
    if (line.starts_with("DEBUG Failed to poll triggers: Failed to parse response: ")) ++parse_failures;
  }
  EXPECT_EQ(parse_failures, 2u);
  EXPECT_TRUE(stored_jobs().empty());
}

TEST_F(ServerSyncTest, AnUnreachableDashboardIsRetriedByTheClientAndTheTaskGoesOn) {
  // Nothing listens on this port, so every request fails to connect.
  run_cycles(2, options(), {}, "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  std::size_t job_failures = 0;
  std::size_t trigger_failures = 0;
  for (const auto& line : lines()) {
    if (line.starts_with("DEBUG Server sync poll failed: Config poll failed after retries: ")) ++job_failures;
    if (line.starts_with("DEBUG Failed to poll triggers: Failed to poll triggers: ")) ++trigger_failures;
  }
  EXPECT_EQ(job_failures, 2u);
  EXPECT_EQ(trigger_failures, 2u);
  using std::chrono::milliseconds;
  const std::vector<milliseconds> per_request = {milliseconds(1000), milliseconds(2000)};
  std::vector<milliseconds> expected;
  // Each of the four requests (two polls in each of two cycles) pauses 1 s and then 2 s on clock_
  // before giving up, which gives eight pauses in all.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), per_request.begin(), per_request.end());
  EXPECT_EQ(pauses(), expected);
}

// Sets the shared queue's shutdown flag during the run and still returns success, so the report is
// sent before the loop can notice the flag.
runtime::Task<jobs::JobResult> shut_down_then_succeed(std::shared_ptr<core::TransferQueue> shared) {
  shared->initiate_shutdown();
  co_return std::string("t-1");
}

TEST_F(ServerSyncTest, AShutdownDuringAOneShotRunIsSeenAtTheNextTick) {
  script_jobs(job_json("srv-s", "S", "/in", "/out", R"("oneShot":true)"),
              {json_answer("POST", "/api/jobs/srv-s/runs", run_envelope("r")),
               json_answer("PATCH", "/api/jobs/srv-s/runs/r", "{}")});
  ServerSyncOptions shutting = options();
  // Captures the shared queue_ and ignores the queue the sync hands to the run.
  shutting.run_one_shot = [shared = queue_](std::shared_ptr<core::TransferQueue>, jobs::ScheduledJob) {
    return shut_down_then_succeed(shared);
  };
  run_cycles(5, std::move(shutting));
  // The PATCH comes after the shutdown was set, so a shutdown during a run does not cancel its
  // report.
  EXPECT_EQ(count_of(requests(), "PATCH", "/api/jobs/srv-s/runs/r"), 1u);  // reported all the same
  // Only one job poll: the loop stops at the next wait instead of reaching the five cycles asked
  // for.
  EXPECT_EQ(count_of(requests(), "GET", kJobsPath), 1u);
  EXPECT_EQ(lines().back(), "INFO Shutdown in progress, stopping server sync loop");
  // Two waits: one before cycle 1, and the one after it where the shutdown is seen.
  EXPECT_EQ(sync_clock_->sleeps().size(), 2u);
}

// Sets the flag on entry, then sleeps for a day, so the run stays pending until the task is
// aborted.
runtime::Task<jobs::JobResult> wait_for_ever(std::shared_ptr<std::atomic<bool>> entered) {
  *entered = true;
  co_await runtime::sleep_for(std::chrono::hours(24));
  co_return std::string("never");
}

// Spawns the sync on this executor and polls the flag every 10 ms, for at most 3000 rounds (30 s).
// It then aborts, waits for the task to end and returns whether it finished.
runtime::Task<bool> abort_once_running(runtime::Task<void> sync, std::shared_ptr<std::atomic<bool>> entered) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  const runtime::TaskHandle task = runtime::spawn(executor, std::move(sync));
  for (int round = 0; round < 3000 && !*entered; ++round)
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  task.abort();
  co_await task.wait();
  co_return task.is_finished();
}

// The task is started without run_cycles, so the sleep hook never sets the shutdown flag and only
// the abort ends it.
TEST_F(ServerSyncTest, AnAbortDropsTheRunningOneShotWithoutAReport) {
  script_jobs(job_json("srv-w", "W", "/in", "/out", R"("oneShot":true)"),
              {json_answer("POST", "/api/jobs/srv-w/runs", run_envelope("r")),
               json_answer("PATCH", "/api/jobs/srv-w/runs/r", "{}")});
  auto entered = std::make_shared<std::atomic<bool>>(false);
  ServerSyncOptions waiting = options();
  waiting.run_one_shot = [entered](std::shared_ptr<core::TransferQueue>, jobs::ScheduledJob) {
    return wait_for_ever(entered);
  };
  auto sync = run_server_sync(database_path_.string(), server_->url(), kAgentKey, kAgentId, queue_,
                              std::move(waiting));
  EXPECT_TRUE(run(abort_once_running(std::move(sync), entered)));
  EXPECT_TRUE(*entered);
  // Aborting while the run is pending drops the run with its report: the run record was created,
  // but no PATCH follows.
  EXPECT_EQ(count_of(requests(), "PATCH", "/api/jobs/srv-w/runs/r"), 0u);
  EXPECT_TRUE(stored_by_server_id("srv-w"));  // the import was done before the run
  // Neither a completed nor a failed line is logged for W.
  for (const auto& line : lines()) EXPECT_EQ(line.find("oneShot job 'W' "), std::string::npos) << line;
}

TEST_F(ServerSyncTest, HostileTextsAreStoredAsTextAndIdsStayOnePathSegment) {
  // The name holds quotes, a semicolon and SQL text, and the id holds slashes and a question mark.
  // Both must survive unchanged.
  const std::string name = R"(x'); DROP TABLE jobs; --)";
  const std::string id = "../a/b?c";
  ServerSyncOptions recorded = options();
  std::vector<std::shared_ptr<core::TransferQueue>> queues;
  std::vector<jobs::ScheduledJob> jobs_run;
  recorded.run_one_shot = [&queues, &jobs_run](std::shared_ptr<core::TransferQueue> queue,
                                               jobs::ScheduledJob job) {
    return record_and_succeed(std::move(queue), std::move(job), &queues, &jobs_run);
  };
  script_jobs(job_json(id, name, "/in", "/out", R"("oneShot":true)"));
  run_cycles(1, std::move(recorded));

  const auto stored = stored_by_server_id(id);
  ASSERT_TRUE(stored);
  // The name comes back byte for byte, and the jobs table still exists.
  EXPECT_EQ(stored->name, name);
  ASSERT_EQ(jobs_run.size(), 1u);
  const std::string runs_path = "/api/jobs/" + net::encode_path_segment(id) + "/runs";
  // Slashes and the question mark are percent-encoded, so the id stays a single segment of the
  // runs path.
  EXPECT_EQ(runs_path, "/api/jobs/..%2Fa%2Fb%3Fc/runs");
  EXPECT_EQ(count_of(requests(), "POST", runs_path), 1u);
}

// Two agents (or the sync and a `jobs` command) importing one list at once
// store every dashboard job once.
TEST_F(ServerSyncTest, ConcurrentImportsStoreEachDashboardJobOnce) {
  // Even indexes are one-shots: 0, 2 and so on up to 24 make 13 of the 25.
  std::vector<records::JobConfig> list;
  for (int i = 0; i < 25; ++i) {
    records::JobConfig config;
    config.id = "srv-" + std::to_string(i);
    config.name = "job " + std::to_string(i);
    config.schedule = "0 0 * * *";
    config.source = "/in";
    config.destination = "/out";
    config.protocol = "local";
    config.one_shot = i % 2 == 0;
    list.push_back(config);
  }
  std::vector<std::expected<ImportResult, std::string>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Four threads import the same list at once, each through import_server_jobs at the same path,
    // into the database SetUp created.
    threads.emplace_back(
        [&result, &list, path = database_path_.string()] { result = import_server_jobs(path, list); });
  }
  for (auto& thread : threads) thread.join();
  std::int32_t inserted = 0;
  std::size_t one_shots = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    inserted += result->inserted;
    one_shots += result->one_shot_jobs.size();
  }
  // Across the four imports, the inserted counts add up to 25 and the one-shot lists to 13, so
  // each job is inserted by exactly one import and handed back as a one-shot only by that one.
  EXPECT_EQ(inserted, 25);
  EXPECT_EQ(one_shots, 13u);
  EXPECT_EQ(stored_jobs().size(), 25u);
}

TEST(ImportedJobTest, ARegularJobKeepsItsScheduleAndAOneShotGetsOneshot) {
  records::JobConfig config;
  config.id = "srv";
  config.schedule = "*/5 * * * *";
  EXPECT_EQ(imported_job(config).schedule, "*/5 * * * *");
  config.one_shot = true;
  config.schedule.clear();  // as the client's job list hands it over
  EXPECT_EQ(imported_job(config).schedule, "oneshot");
  // Each call makes a new local id, so two imports of one config never share one.
  EXPECT_NE(imported_job(config).id, imported_job(config).id);
}

TEST(ImportedJobTest, IsDatedByTheClock) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
  // created_at is the clock's wall time in RFC 3339 form with a +00:00 offset.
  EXPECT_EQ(imported_job(records::JobConfig{}, *clock).created_at, "2026-03-01T10:00:00+00:00");
}

}  // namespace
}  // namespace zyr::dashboard
