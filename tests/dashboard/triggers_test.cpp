// The trigger registry: conversion of the dashboard's triggers, the registry's
// cells, and both callbacks against a real database and the fake dashboard.

#include "dashboard/triggers.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/dashboard_test_support.hpp"
#include "db/database.hpp"
#include "jobs/persistence.hpp"
#include "json/reader.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace zyr::dashboard {
namespace {

using ::zyr::testing::json_answer;

// The required keys of one dashboard trigger, with no braces around them, so that trigger_from can
// append `debounceSeconds` and any extra keys after them. Its `id` of "srv-t1" is what the tests
// later expect to find as `server_trigger_id`.
constexpr std::string_view kRequired =
    R"("id":"srv-t1","name":"Inbox","watchPath":"/in","globPattern":"*.csv","recursive":true,)"
    R"("destination":"/out","protocol":"sftp")";

// One trigger read the way the dashboard's list is read, from one object with
// the required keys, `debounce` and `extra` keys.
records::TriggerConfig trigger_from(std::string_view extra, int debounce = 5) {
  // Builds a one-element JSON array. For example, extra `"port":22` with debounce 5 gives
  // `[{...,"debounceSeconds":5,"port":22}]`.
  std::string text = "[{" + std::string(kRequired) + ",\"debounceSeconds\":" + std::to_string(debounce);
  // The comma is added only when there are extra keys, so an empty `extra` never leaves a trailing
  // comma that would make the JSON invalid.
  if (!extra.empty()) text += "," + std::string(extra);
  text += "}]";
  auto value = json::parse(text);
  // EXPECT rather than ASSERT, because ASSERT cannot return a value from a non-void function. A
  // failure is recorded and the helper goes on.
  EXPECT_TRUE(value) << value.error().display();
  auto list = records::trigger_configs_from_json(*value);
  EXPECT_TRUE(list) << list.error();
  // Returns the parsed trigger only when exactly one came back. Otherwise it returns a
  // default-constructed config, so the calling test keeps running and shows its own mismatches.
  return list && list->size() == 1 ? list->front() : records::TriggerConfig{};
}

// Accepts only the lowercase 8-4-4-4-12 hex form with the version digit '4' at index 14. For
// example, "0f0e0d0c-0b0a-4908-8706-050403020100" passes: it is 36 long, has dashes at 8, 13, 18
// and 23, and has '4' at 14.
bool is_uuid_v4(const std::string& text) {
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    // Comparing `dash` with the test for '-' rejects both a missing dash at a separator position
    // and a dash anywhere else.
    if (dash != (c == '-')) return false;
    // Uppercase hex digits are rejected here, so the generated id must be lowercase.
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The wall time is half a second past the minute. Both stamps come out with millisecond precision
// and a "+00:00" offset. The password is dropped, and keys with no field here (type, hooks,
// allowedDirectories) leave no trace. A debounce of 5 s becomes 5000 ms.
TEST(WatchedTriggerTest, CopiesTheFieldsAndDropsThePassword) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00.5+00:00"));
  const WatchedTrigger watched = WatchedTrigger::from_trigger_config(
      trigger_from(
          R"("status":"active","host":"files.example","port":2222,"username":"agent","password":"secret",)"
          R"("privateKeyPath":"/k","excludePatterns":["*.tmp","~*"],"type":"file","hooks":{"a":1},)"
          R"("allowedDirectories":["/"])"),
      *clock);
  // The record gets a freshly generated id; the dashboard's "srv-t1" is kept separately as
  // `server_trigger_id`.
  EXPECT_TRUE(is_uuid_v4(watched.id)) << watched.id;
  EXPECT_EQ(watched.name, "Inbox");
  EXPECT_EQ(watched.watch_path, "/in");
  EXPECT_EQ(watched.glob_pattern, "*.csv");
  EXPECT_EQ(watched.exclude_patterns, (std::vector<std::string>{"*.tmp", "~*"}));
  EXPECT_EQ(watched.destination, "/out");
  EXPECT_EQ(watched.protocol, "sftp");
  EXPECT_EQ(watched.server_trigger_id, "srv-t1");
  EXPECT_EQ(watched.host, "files.example");
  EXPECT_EQ(watched.port, 2222);
  EXPECT_EQ(watched.username, "agent");
  EXPECT_EQ(watched.password, std::nullopt);
  EXPECT_EQ(watched.private_key_path, "/k");
  EXPECT_EQ(watched.debounce_ms, 5000u);
  EXPECT_TRUE(watched.enabled);
  EXPECT_EQ(watched.created_at, "2026-03-01T10:00:00.500+00:00");
  EXPECT_EQ(watched.updated_at, "2026-03-01T10:00:00.500+00:00");
}

// Called without a clock. Every optional that the JSON lacks maps to nullopt or to an empty list,
// and a missing status means disabled.
TEST(WatchedTriggerTest, AbsentOptionalsStayAbsent) {
  const WatchedTrigger watched = WatchedTrigger::from_trigger_config(trigger_from(""));
  EXPECT_EQ(watched.host, std::nullopt);
  EXPECT_EQ(watched.port, std::nullopt);
  EXPECT_EQ(watched.username, std::nullopt);
  EXPECT_EQ(watched.private_key_path, std::nullopt);
  EXPECT_TRUE(watched.exclude_patterns.empty());
  EXPECT_FALSE(watched.enabled);  // no status at all
}

// Matching is exact: case and surrounding spaces both count, and only "enabled" and "active" turn
// the trigger on.
TEST(WatchedTriggerTest, OnlyTheExactStatusWordsEnable) {
  struct Case {
    std::string status;
    bool enabled;
  };
  const std::vector<Case> cases = {{"enabled", true},   {"active", true},    {"Enabled", false},
                                   {"ACTIVE", false},   {"active ", false},  {" enabled", false},
                                   {"disabled", false}, {"inactive", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("status '" + c.status + "'");
    const auto watched = WatchedTrigger::from_trigger_config(trigger_from(R"("status":")" + c.status + "\""));
    EXPECT_EQ(watched.enabled, c.enabled);
  }
}

// Seconds are scaled by 1000 into a 64-bit count, and anything below zero becomes 0. For example,
// INT32_MAX gives 2147483647 × 1000 = 2147483647000, which still fits.
TEST(WatchedTriggerTest, DebounceIsInMillisecondsAndNeverNegative) {
  struct Case {
    int seconds;
    std::uint64_t ms;
  };
  const std::vector<Case> cases = {{-5, 0},
                                   {0, 0},
                                   {3, 3000},
                                   {std::numeric_limits<std::int32_t>::min(), 0},
                                   {std::numeric_limits<std::int32_t>::max(), 2147483647000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(WatchedTrigger::from_trigger_config(trigger_from("", c.seconds)).debounce_ms, c.ms);
  }
}

// The patterns are taken all or nothing. A single non-string element, or a value that is not an
// array, gives an empty list rather than the strings that were valid. Strings are kept as they
// are, including empty and non-ASCII ones.
TEST(WatchedTriggerTest, ExcludePatternsOnlyFromAnArrayOfStrings) {
  struct Case {
    std::string json;  // the excludePatterns value; empty: the key is absent
    std::vector<std::string> patterns;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {R"(["*.tmp","*.part"])", {"*.tmp", "*.part"}},
      {R"(["*.tmp",7,"*.part"])", {}},
      {R"(["*.tmp",null])", {}},
      {R"(["*.tmp",["*.x"]])", {}},
      {R"("*.tmp")", {}},
      {R"({"0":"*.tmp"})", {}},
      {"12", {}},
      {"true", {}},
      {"null", {}},
      {"[]", {}},
      {R"(["","日本*"])", {"", "日本*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // An empty `json` leaves the key out altogether, which is a different case from an explicit
    // "[]".
    const std::string extra = c.json.empty() ? "" : R"("excludePatterns":)" + c.json;
    EXPECT_EQ(WatchedTrigger::from_trigger_config(trigger_from(extra)).exclude_patterns, c.patterns);
  }
}

// 65535 is the largest port kept. 65558 would narrow to 22 (65558 − 65536), and −1 would narrow to
// 65535, so both must come back absent instead.
TEST(WatchedTriggerTest, PortOutsideSixteenBitsIsAbsentNotNarrowed) {
  EXPECT_EQ(WatchedTrigger::from_trigger_config(trigger_from(R"("port":65535)")).port, 65535);
  EXPECT_EQ(WatchedTrigger::from_trigger_config(trigger_from(R"("port":65558)")).port, std::nullopt);
  EXPECT_EQ(WatchedTrigger::from_trigger_config(trigger_from(R"("port":-1)")).port, std::nullopt);
}

// Conversion keeps the input order, keeps duplicates and keeps disabled triggers. Each output gets
// its own new id, even when two inputs are the same record.
TEST(ConvertServerTriggersTest, OneRecordPerTriggerInOrderWithNewIds) {
  records::TriggerConfig first = trigger_from(R"("status":"enabled")");
  records::TriggerConfig second = trigger_from(R"("status":"disabled")");
  second.id = "srv-t2";
  const auto converted = convert_server_triggers({first, second, first});
  ASSERT_EQ(converted.size(), 3u);
  EXPECT_EQ(converted[0].server_trigger_id, "srv-t1");
  EXPECT_EQ(converted[1].server_trigger_id, "srv-t2");
  EXPECT_FALSE(converted[1].enabled);  // kept, not filtered out
  EXPECT_EQ(converted[2].server_trigger_id, "srv-t1");
  EXPECT_NE(converted[0].id, converted[2].id);
  EXPECT_TRUE(convert_server_triggers({}).empty());
}

// `connection_` is opened once in SetUp and kept for reading rows directly. `registry()` opens a
// separate connection to the same file each time it is called.
class TriggerRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is created at the temp-dir path before any registry or job callback opens that
    // file.
    auto opened = zyr::testing::open_database_at(database_path());
    ASSERT_TRUE(opened) << opened.error();
    connection_.emplace(std::move(*opened));
  }
  std::string database_path() const { return (dir_ / "agent.db").string(); }

  // Returns nullptr after recording the failure when connecting or creation fails, so callers must
  // check it with ASSERT_NE.
  std::shared_ptr<TriggerWatcher> registry() {
    auto connection = db::connect(database_path());
    EXPECT_TRUE(connection);
    auto created = TriggerWatcher::create(std::move(*connection));
    EXPECT_TRUE(created) << created.error();
    return created ? *created : nullptr;
  }

  ::zyr::testing::TempDir dir_;
  std::optional<db::Connection> connection_;
};

// add_triggers appends batches in call order, clear_triggers empties the list, and both callbacks
// start out null.
TEST_F(TriggerRegistryTest, StartsEmptyAndHoldsWhatWasAddedAfterTheLastClear) {
  const auto watcher = registry();
  ASSERT_NE(watcher, nullptr);
  EXPECT_TRUE(watcher->triggers().empty());
  EXPECT_EQ(watcher->job_callback(), nullptr);
  EXPECT_EQ(watcher->firing_callback(), nullptr);

  records::TriggerConfig a = trigger_from("");
  records::TriggerConfig b = a;
  b.id = "srv-b";
  ASSERT_TRUE(watcher->add_triggers(convert_server_triggers({a})));
  ASSERT_TRUE(watcher->add_triggers(convert_server_triggers({b, a})));
  const auto held = watcher->triggers();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].server_trigger_id, "srv-t1");
  EXPECT_EQ(held[1].server_trigger_id, "srv-b");
  EXPECT_EQ(held[2].server_trigger_id, "srv-t1");

  watcher->clear_triggers();
  EXPECT_TRUE(watcher->triggers().empty());
  ASSERT_TRUE(watcher->add_triggers(convert_server_triggers({b})));
  ASSERT_EQ(watcher->triggers().size(), 1u);
  EXPECT_EQ(watcher->triggers()[0].server_trigger_id, "srv-b");
}

// Weak pointers show whether the registry still owns a callback. Once the only strong reference
// has been moved in and then replaced, that callback expires.
TEST_F(TriggerRegistryTest, SettingACallbackReplacesAndReleasesThePreviousOne) {
  const auto watcher = registry();
  ASSERT_NE(watcher, nullptr);

  auto first_firing = std::make_shared<const TriggerFiringFn>(
      [](const std::string&, const std::string&, const std::string&, std::int64_t,
         const std::optional<std::string>&,
         const std::string&) { return std::expected<void, std::string>{}; });
  // A copy of the same lambda in a separate allocation, so the two callback pointers differ and
  // the equality check below identifies which one is held.
  auto second_firing = std::make_shared<const TriggerFiringFn>(*first_firing);
  const std::weak_ptr<const TriggerFiringFn> first_watch = first_firing;
  watcher->set_firing_callback(std::move(first_firing));
  EXPECT_FALSE(first_watch.expired());
  watcher->set_firing_callback(second_firing);
  EXPECT_TRUE(first_watch.expired());
  EXPECT_EQ(watcher->firing_callback(), second_firing);

  auto first_job = make_trigger_job_callback(database_path());
  const std::weak_ptr<const TriggerJobFn> job_watch = first_job;
  watcher->set_job_callback(std::move(first_job));
  watcher->set_job_callback(make_trigger_job_callback(database_path()));
  EXPECT_TRUE(job_watch.expired());
  EXPECT_NE(watcher->job_callback(), nullptr);
}

// The registry is used from several threads: readers, a refresher and callback
// setters at once never see a torn list.
TEST_F(TriggerRegistryTest, ConcurrentUseKeepsEveryListWhole) {
  const auto watcher = registry();
  ASSERT_NE(watcher, nullptr);
  const auto batch = convert_server_triggers({trigger_from(""), trigger_from(""), trigger_from("")});
  std::vector<std::thread> threads;
  std::atomic<bool> torn = false;
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      watcher->clear_triggers();
      (void)watcher->add_triggers(batch);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      const std::size_t size = watcher->triggers().size();
      // A size such as 1 or 2 would mean a reader saw part of a batch.
      if (size % 3 != 0) torn = true;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) watcher->set_job_callback(make_trigger_job_callback(database_path()));
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  // Every writer iteration ends with an add, so exactly one batch remains after the threads join.
  EXPECT_EQ(watcher->triggers().size(), 3u);
}

// A fixed job whose name holds single quotes, to test SQL quoting. It also carries a password,
// which the stored row cannot keep.
jobs::ScheduledJob trigger_job() {
  jobs::ScheduledJob job;
  job.id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  job.name = "trigger 'job'";
  job.schedule = "oneshot";
  job.source = "/in/a.csv";
  job.destination = "/out/a.csv";
  job.protocol = "sftp";
  job.enabled = true;
  job.created_at = "2026-03-01T10:00:00+00:00";
  job.host = "files.example";
  job.port = 22;
  job.username = "agent";
  job.password = "secret";
  job.private_key_path = "/k";
  job.server_job_id = "srv-9";
  return job;
}

// The raw value of `column` of the jobs row `id`, as SQLite returns it in
// text form, or "NULL".
std::string column_of(db::Connection& connection, const std::string& column, const std::string& id) {
  auto statement = connection.prepare("SELECT quote(" + column + ") FROM jobs WHERE id = ?1");
  EXPECT_TRUE(statement) << statement.error().message;
  EXPECT_TRUE(statement->bind_text(1, id));
  auto stepped = statement->step();
  EXPECT_TRUE(stepped && *stepped == db::StepResult::Row);
  auto text = statement->read_text(0);
  // "<unreadable>" never matches an expected literal, so a failed read shows up as a mismatch.
  return text ? *text : "<unreadable>";
}

// Absent hooks and patterns are stored as NULL, the run times are stored as NULL even when the
// record sets them, and booleans are stored as 1 or 0. The name 'trigger 'job'' appears
// doubled-quoted in quote() form.
TEST_F(TriggerRegistryTest, JobCallbackStoresTheJobWithNullsForWhatIsAbsent) {
  ::zyr::testing::CapturedLog log;
  const auto callback = make_trigger_job_callback(database_path());
  jobs::ScheduledJob job = trigger_job();
  job.last_run_at = "2026-03-01T11:00:00+00:00";  // a new row has never run, whatever the record says
  job.next_run_at = "2026-03-01T12:00:00+00:00";
  ASSERT_TRUE((*callback)(job));

  db::Connection& c = *connection_;
  EXPECT_EQ(column_of(c, "hooks", job.id), "NULL");
  EXPECT_EQ(column_of(c, "exclude_patterns", job.id), "NULL");
  EXPECT_EQ(column_of(c, "enabled", job.id), "1");
  EXPECT_EQ(column_of(c, "encryption_enabled", job.id), "0");
  EXPECT_EQ(column_of(c, "last_run_at", job.id), "NULL");
  EXPECT_EQ(column_of(c, "next_run_at", job.id), "NULL");
  EXPECT_EQ(column_of(c, "schedule", job.id), "'oneshot'");
  EXPECT_EQ(column_of(c, "port", job.id), "22");
  EXPECT_EQ(column_of(c, "server_job_id", job.id), "'srv-9'");
  EXPECT_EQ(column_of(c, "name", job.id), "'trigger ''job'''");

  // A read-back through get_job must equal the input record with only the password removed.
  auto stored = jobs::get_job(c, job.id);
  ASSERT_TRUE(stored && *stored);
  jobs::ScheduledJob expected = trigger_job();
  expected.password.reset();  // the table has no column for it
  EXPECT_EQ(**stored, expected);
  // One INFO line is written under the sync's log target, with the job name inserted as it is.
  EXPECT_EQ(log.lines_of(kServerSyncLogTarget),
            std::vector<std::string>{"INFO Created oneShot job 'trigger 'job'' in database"});
}

// Hooks are stored as compact JSON holding all three keys, with an absent hook written as null.
// Inner double quotes get JSON backslashes, and quote() then wraps the whole text in single
// quotes.
TEST_F(TriggerRegistryTest, JobCallbackStoresHooksAndPatternsAsCompactJson) {
  jobs::ScheduledJob job = trigger_job();
  job.hooks = records::JobHooks{"echo \"pre\"", std::nullopt, "logger fail"};
  job.exclude_patterns = std::vector<std::string>{"*.tmp", "a\"b"};
  ASSERT_TRUE(create_trigger_job(database_path(), job));
  EXPECT_EQ(column_of(*connection_, "hooks", job.id),
            R"('{"pre_transfer":"echo \"pre\"","post_transfer":null,"on_failure":"logger fail"}')");
  EXPECT_EQ(column_of(*connection_, "exclude_patterns", job.id), R"('["*.tmp","a\"b"]')");
}

// Errors come back as text prefixed by the failing step, and the log line count does not change. A
// repeated id hits the UNIQUE constraint on jobs.id, and a missing folder is not created.
TEST_F(TriggerRegistryTest, JobCallbackFailuresAreReturnedAndNotLogged) {
  ::zyr::testing::CapturedLog log;
  ASSERT_TRUE(create_trigger_job(database_path(), trigger_job()));
  const auto log_lines = log.lines_of(kServerSyncLogTarget).size();

  const auto duplicate = create_trigger_job(database_path(), trigger_job());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "Failed to create job: UNIQUE constraint failed: jobs.id");

  const auto no_folder = create_trigger_job((dir_ / "missing" / "agent.db").string(), trigger_job());
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Failed to open database: unable to open database file");

  EXPECT_EQ(log.lines_of(kServerSyncLogTarget).size(), log_lines);
}

// Base classes are built in declaration order, so the log capture exists before the client and
// server setup and outlives it.
class TriggerFiringTest : protected testing_support::CapturedLogFirst, public testing_support::ClientTest {
 protected:
  // Waits (bounded) until `log_` holds a line of the sync's target at `level`.
  std::optional<std::string> wait_for_line(std::string_view prefix) const {
    for (int round = 0; round < 600; ++round) {
      for (const auto& line : log_.lines_of(kServerSyncLogTarget)) {
        if (line.starts_with(prefix)) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

// The callback succeeds before anything is sent, and the POST is seen later on the server. The
// name and job arguments do not appear in the body, and the 201 answer's non-JSON body does not
// turn into a failure.
TEST_F(TriggerFiringTest, CallbackReportsInTheBackgroundWithTheAgentKey) {
  start_server();
  script({json_answer("POST", "/api/triggers/srv-t1/firings", "not even json", 201)});
  const auto callback = make_trigger_firing_callback(runtime_.executor(), server_->url(), "agent-key", "a-1");
  const auto fired =
      (*callback)("srv-t1", "ignored name", "/in/a b.csv", 120, std::string("ignored job"), "detected");
  ASSERT_TRUE(fired) << fired.error();
  // The report is sent in the background, so the test waits up to 30 s for it to arrive.
  auto seen = server_->requests(1, std::chrono::seconds(30));
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_EQ(seen->size(), 1u);
  const auto& request = (*seen)[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/triggers/srv-t1/firings");
  EXPECT_EQ(request.header("X-API-Key"), "agent-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"matchedFile":"/in/a b.csv","fileSize":120,"status":"detected"})");
}

TEST_F(TriggerFiringTest, AFailedReportIsOnlyLogged) {
  start_server();
  // The slashes in the id are percent-encoded as %2F, so "t/../x" stays one path segment and
  // cannot change the route.
  script({json_answer("POST", "/api/triggers/t%2F..%2Fx/firings", "{}", 500)});
  const auto callback = make_trigger_firing_callback(runtime_.executor(), server_->url(), "agent-key", "a-1");
  // The trigger id is one path segment, whatever it holds.
  ASSERT_TRUE((*callback)("t/../x", "", "/in/b", -1, std::nullopt, "failed"));
  // The callback itself succeeded, so the server's 500 surfaces only as this WARN line, which
  // appears once the background send has finished.
  const auto line = wait_for_line("WARN ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "WARN Failed to report trigger firing to server: Failed to report trigger firing: 500 Internal "
            "Server Error");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // A size of −1 is passed through unchanged, and the absent job id does not change the body.
  EXPECT_EQ(seen[0].body, R"({"matchedFile":"/in/b","fileSize":-1,"status":"failed"})");
}

// Keys always come in the order matchedFile, fileSize, status, and quotes inside the path are
// escaped with backslashes.
TEST(TriggerFiringReportTest, BodyOfPathSizeAndStatusIsExactlyThreeKeys) {
  TriggerFiringReport report;
  report.matched_file = "/watch/in/report \"q3\".csv";
  report.file_size = 120;
  report.status = "processed";
  EXPECT_EQ(trigger_firing_report_body(report),
            R"({"matchedFile":"/watch/in/report \"q3\".csv","fileSize":120,"status":"processed"})");
}

}  // namespace
}  // namespace zyr::dashboard
