/*
 * Tests the job store against a real SQLite file in a fresh temporary directory, checking both
 * what the store functions return and how each value sits in its column. The fixture opens a
 * database that already has the jobs tables. Its helpers build jobs, insert raw rows and read
 * single column values tagged with their storage type. The tests cover round trips, the reading of
 * odd or out-of-range stored values, the exact error texts and column indices, snapshot behaviour
 * across connections, locks and interrupts, a file with no schema, and the JobScheduler methods
 * that reach the same rows.
 */
#include "jobs/persistence.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.hpp"
#include "jobs/cron_scheduler.hpp"
#include "jobs/job_scheduler.hpp"
#include "support/fake_clock.hpp"
#include "support/store_folder.hpp"
#include "support/store_sleeps.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace zyr::jobs {
namespace {

using records::JobHooks;

// Sets only the fields that have no default, plus a six-field schedule, so every other field keeps
// the ScheduledJob default that tests compare against. The `created_at` argument decides where the
// job falls in the newest-first listing order.
ScheduledJob make_job(std::string id, std::string created_at) {
  ScheduledJob job;
  job.id = std::move(id);
  job.name = "job " + job.id;
  job.schedule = "0 */5 * * * *";
  job.source = "/data/in";
  job.destination = "/data/out";
  job.protocol = "local";
  job.created_at = std::move(created_at);
  return job;
}

// Every field set to something other than its default.
ScheduledJob full_job() {
  // The password is set here although reads never return it, so tests built on this job clear it
  // from the expected value before comparing.
  ScheduledJob job = make_job("5f0c6a8e-2b1d-4c3e-9f7a-1b2c3d4e5f60", "2026-02-01T10:00:00.250+00:00");
  job.protocol = "sftp";
  job.enabled = false;
  job.last_run_at = "2026-02-01T11:00:00+00:00";
  job.next_run_at = "2026-02-01T12:00:00+00:00";
  job.max_retries = 5;
  job.retry_backoff_ms = 2000;
  job.encryption_enabled = true;
  // This is the top of the unsigned 32-bit range, the largest bandwidth the row reader accepts.
  job.max_bandwidth_mbps = 4294967295u;
  // The middle hook stays absent, so the stored JSON must hold a missing value between two present
  // ones. The last hook carries quotes that need escaping.
  job.hooks = JobHooks{"echo pre", std::nullopt, "echo \"failed\""};
  job.server_job_id = "srv-1";
  job.host = "files.example";
  job.port = 2222;
  job.username = "agent";
  job.password = "secret";
  job.private_key_path = "/home/agent/.ssh/id_ed25519";
  // The patterns include an embedded quote, a trailing backslash and non-ASCII text, which
  // exercise JSON escaping and UTF-8 on the way in and out.
  job.exclude_patterns = std::vector<std::string>{"*.tmp", "say \"hi\"\\", "日本"};
  return job;
}

// Each test gets its own directory and database, so rows never leak between tests.
// `open_database_at` yields a file with the jobs tables, unlike the bare `db::connect` used in the
// schema-less test.
class Persistence : public ::testing::Test {
 protected:
  void SetUp() override {
    // If opening fails, the ASSERT returns from SetUp before `connection_` is set, and gtest then
    // skips the test body.
    auto opened = zyr::testing::open_database_at(dir_ / "agent.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // `connection_` is an optional only because the connection exists only once the open has
    // succeeded.
    connection_.emplace(std::move(*opened));
    // Durability is not under test; syncing every statement only slows the suite.
    exec("PRAGMA synchronous = OFF");
  }

  // Dereferences without a check, so it is only valid after a successful SetUp.
  db::Connection& connection() { return *connection_; }

  // A failed ASSERT inside this void helper returns only from the helper. The calling test keeps
  // running, but it is still marked failed.
  void exec(const std::string& sql) {
    auto done = connection().exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  // One value of a query as text, "NULL" for NULL, "<type>:<text>" otherwise.
  std::string query(const std::string& sql) {
    // EXPECT is used rather than ASSERT because gtest's fatal assertions need a void function, and
    // this helper returns a string.
    auto statement = connection().prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) return "";
    auto stepped = statement->step();
    // A failed step and an empty result both give "<no row>". Only the first column of the first
    // row is ever read.
    if (!stepped || *stepped != db::StepResult::Row) return "<no row>";
    const db::ValueType type = statement->column_type(0);
    if (type == db::ValueType::Null) return "NULL";
    // An integer column such as `enabled` holding 0 comes back as "int:0", so tests can tell a
    // stored integer from the text "0".
    if (type == db::ValueType::Integer) return "int:" + std::to_string(statement->read_i64(0).value());
    if (type == db::ValueType::Text) return "text:" + statement->read_text(0).value();
    // Real and blob values are not decoded. Both report "other".
    return "other";
  }

  // Fails through a fatal assertion with the store's error text, for tests where saving is setup
  // rather than the thing under test.
  void save(const ScheduledJob& job) {
    auto saved = save_job(connection(), job);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // A row with only the columns that have no default.
  void insert_minimal(const std::string& id) {
    // The id is pasted into the SQL text, so callers pass plain ids without quotes. Every column
    // not listed takes its table default. The schedule here has five fields, unlike the six of
    // `make_job`.
    exec("INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) VALUES ('" + id +
         "', 'minimal', '0 * * * *', '/a', '/b', 'local', '2026-01-01T00:00:00+00:00')");
  }

  // Members are destroyed in reverse order of declaration, so the connection closes before `dir_`
  // is destroyed.
  testing::TempDir dir_;
  std::optional<db::Connection> connection_;
};

// An empty table is a success holding an empty vector, not an error.
TEST_F(Persistence, EmptyTableListsNothing) {
  auto jobs = list_jobs(connection());
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  EXPECT_TRUE(jobs->empty());
}

// Saving in the order a, b, c with `created_at` values that are neither ascending nor descending
// shows that the list sorts by `created_at` newest first, giving b, c, a, and not by insertion
// order.
TEST_F(Persistence, ListIsNewestFirst) {
  save(make_job("a", "2026-01-01T00:00:00+00:00"));
  save(make_job("b", "2026-03-01T00:00:00+00:00"));
  save(make_job("c", "2026-02-01T00:00:00+00:00"));
  auto jobs = list_jobs(connection());
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].id, "b");
  EXPECT_EQ((*jobs)[1].id, "c");
  EXPECT_EQ((*jobs)[2].id, "a");
}

// The job is read back through both `get_job` and `list_jobs`, since each has its own row path.
// Both must equal the saved job without its password.
TEST_F(Persistence, EveryFieldReadsBackExceptThePassword) {
  const ScheduledJob job = full_job();
  save(job);
  ScheduledJob expected = job;
  expected.password.reset();

  auto read = get_job(connection(), job.id);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, expected);

  auto listed = list_jobs(connection());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), expected);

  // The raw checks pin the storage format. Hooks hold the JSON that `write_job_hooks_json`
  // produces, and the patterns are a JSON array with the quote and backslash escaped and the UTF-8
  // kept as is. Booleans are stored as 0 and 1, and the port as an integer.
  EXPECT_EQ(query("SELECT hooks FROM jobs"), "text:" + records::write_job_hooks_json(*job.hooks));
  EXPECT_EQ(query("SELECT exclude_patterns FROM jobs"), R"(text:["*.tmp","say \"hi\"\\","日本"])");
  EXPECT_EQ(query("SELECT enabled FROM jobs"), "int:0");
  EXPECT_EQ(query("SELECT encryption_enabled FROM jobs"), "int:1");
  EXPECT_EQ(query("SELECT port FROM jobs"), "int:2222");
}

// SQLite integers are signed 64-bit. `UINT64_MAX` is therefore stored with the same bits, which
// read as -1 in SQL, and the reader turns those bits back into the unsigned maximum.
TEST_F(Persistence, BackoffKeepsAllSixtyFourBits) {
  ScheduledJob job = make_job("big", "2026-01-01T00:00:00+00:00");
  job.retry_backoff_ms = UINT64_MAX;
  save(job);
  EXPECT_EQ(query("SELECT retry_backoff_ms FROM jobs"), "int:-1");
  auto read = get_job(connection(), "big");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->retry_backoff_ms, UINT64_MAX);
}

// An empty pattern list is stored as "[]" and an absent one as NULL, so reading back can tell them
// apart. Absent hooks are also NULL.
TEST_F(Persistence, ExcludePatternsEmptyListAndAbsentStayApart) {
  ScheduledJob empty = make_job("empty", "2026-01-01T00:00:00+00:00");
  empty.exclude_patterns = std::vector<std::string>{};
  save(empty);
  save(make_job("none", "2026-01-02T00:00:00+00:00"));

  EXPECT_EQ(query("SELECT exclude_patterns FROM jobs WHERE id = 'empty'"), "text:[]");
  EXPECT_EQ(query("SELECT exclude_patterns FROM jobs WHERE id = 'none'"), "NULL");
  EXPECT_EQ(query("SELECT hooks FROM jobs WHERE id = 'none'"), "NULL");
  auto read_empty = get_job(connection(), "empty");
  ASSERT_TRUE(read_empty.has_value() && read_empty->has_value());
  EXPECT_EQ((*read_empty)->exclude_patterns,
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  auto read_none = get_job(connection(), "none");
  ASSERT_TRUE(read_none.has_value() && read_none->has_value());
  EXPECT_FALSE((*read_none)->exclude_patterns.has_value());
}

// `expected` is default-constructed, so the equality check proves that the column defaults match
// the struct defaults. The explicit checks then give the actual numbers: enabled is true, 3
// retries, a 1000 ms backoff and a bandwidth of 0.
TEST_F(Persistence, RowWithOnlyRequiredColumnsReadsWithTheDefaults) {
  insert_minimal("m");
  ScheduledJob expected;
  expected.id = "m";
  expected.name = "minimal";
  expected.schedule = "0 * * * *";
  expected.source = "/a";
  expected.destination = "/b";
  expected.protocol = "local";
  expected.created_at = "2026-01-01T00:00:00+00:00";
  auto read = get_job(connection(), "m");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, expected);
  EXPECT_TRUE((*read)->enabled);
  EXPECT_EQ((*read)->max_retries, 3);
  EXPECT_EQ((*read)->retry_backoff_ms, 1000u);
  EXPECT_EQ((*read)->max_bandwidth_mbps, 0u);
}

// A stored value that the row reader either converts or refuses. TEXT
// affinity turns a number stored in a text column into text, so a non-text
// value there has to be a blob.
struct OddValue {
  // Labels the case in the SCOPED_TRACE output. A null `check` means the row is expected to fail
  // with `failure`.
  std::string name;
  std::string assignment;                          // SET clause applied to a minimal row
  std::function<void(const ScheduledJob&)> check;  // when the row reads
  std::string failure;                             // column error when the row fails
};

// Two groups of columns behave differently. An unreadable hooks, patterns, port or optional-text
// value reads as absent and the row still loads. A wrong type or an out-of-range integer in a
// required or timestamp column fails the whole read, and the message names the column index and
// name. Any nonzero boolean reads as true. A negative backoff keeps its bits, so -2 becomes
// `UINT64_MAX - 1`.
TEST_F(Persistence, OddStoredValues) {
  const std::vector<OddValue> cases = {
      {"hooks not JSON", "hooks = 'not json'", [](const ScheduledJob& j) { EXPECT_FALSE(j.hooks); }, ""},
      {"hooks a blob of JSON", "hooks = x'7b7d'", [](const ScheduledJob& j) { EXPECT_FALSE(j.hooks); }, ""},
      {"hooks valid", R"(hooks = '{"pre_transfer":"a","post_transfer":null,"on_failure":null}')",
       [](const ScheduledJob& j) {
         // An explicit JSON null for a hook reads as an absent hook, the same as a missing key.
         EXPECT_EQ(j.hooks, (JobHooks{"a", std::nullopt, std::nullopt}));
       },
       ""},
      {"patterns of numbers", "exclude_patterns = '[1,2]'",
       [](const ScheduledJob& j) { EXPECT_FALSE(j.exclude_patterns); }, ""},
      {"patterns an object", R"(exclude_patterns = '{"a":"b"}')",
       [](const ScheduledJob& j) { EXPECT_FALSE(j.exclude_patterns); }, ""},
      {"patterns with trailing text", R"(exclude_patterns = '["a"] x')",
       [](const ScheduledJob& j) { EXPECT_FALSE(j.exclude_patterns); }, ""},
      {"patterns a blob of JSON", "exclude_patterns = x'5b5d'",
       [](const ScheduledJob& j) { EXPECT_FALSE(j.exclude_patterns); }, ""},
      {"patterns with surrounding space", R"(exclude_patterns = ' [ "a" , "b" ] ')",
       [](const ScheduledJob& j) {
         // Whitespace around and inside the array is accepted, while the earlier case shows that
         // text after the array makes the value absent.
         EXPECT_EQ(j.exclude_patterns, (std::vector<std::string>{"a", "b"}));
       },
       ""},
      {"port 70000", "port = 70000", [](const ScheduledJob& j) { EXPECT_FALSE(j.port); }, ""},
      {"port -1", "port = -1", [](const ScheduledJob& j) { EXPECT_FALSE(j.port); }, ""},
      // INTEGER affinity turns numeric-looking text into an integer, so the
      // text that stays text is one that does not read as a number.
      {"port as text", "port = '22/tcp'", [](const ScheduledJob& j) { EXPECT_FALSE(j.port); }, ""},
      {"port real", "port = 22.5", [](const ScheduledJob& j) { EXPECT_FALSE(j.port); }, ""},
      {"port 65535", "port = 65535", [](const ScheduledJob& j) { EXPECT_EQ(j.port, std::uint16_t{65535}); },
       ""},
      {"host a blob", "host = x'41'", [](const ScheduledJob& j) { EXPECT_FALSE(j.host); }, ""},
      {"server id a blob", "server_job_id = x'00'",
       [](const ScheduledJob& j) { EXPECT_FALSE(j.server_job_id); }, ""},
      {"username a blob", "username = x'41'", [](const ScheduledJob& j) { EXPECT_FALSE(j.username); }, ""},
      {"key path a blob", "private_key_path = x'2f'",
       [](const ScheduledJob& j) { EXPECT_FALSE(j.private_key_path); }, ""},
      {"enabled 2", "enabled = 2", [](const ScheduledJob& j) { EXPECT_TRUE(j.enabled); }, ""},
      {"enabled 0", "enabled = 0", [](const ScheduledJob& j) { EXPECT_FALSE(j.enabled); }, ""},
      {"encryption -7", "encryption_enabled = -7",
       [](const ScheduledJob& j) { EXPECT_TRUE(j.encryption_enabled); }, ""},
      {"max_retries -1", "max_retries = -1", [](const ScheduledJob& j) { EXPECT_EQ(j.max_retries, -1); }, ""},
      {"backoff negative", "retry_backoff_ms = -2",
       [](const ScheduledJob& j) { EXPECT_EQ(j.retry_backoff_ms, UINT64_MAX - 1); }, ""},
      {"bandwidth max", "max_bandwidth_mbps = 4294967295",
       [](const ScheduledJob& j) { EXPECT_EQ(j.max_bandwidth_mbps, 4294967295u); }, ""},
      {"last run NULL", "last_run_at = NULL", [](const ScheduledJob& j) { EXPECT_FALSE(j.last_run_at); }, ""},
      {"bandwidth -1", "max_bandwidth_mbps = -1", nullptr,
       "column 13 (max_bandwidth_mbps): integer -1 is outside 0 to 4294967295"},
      {"bandwidth 2^32", "max_bandwidth_mbps = 4294967296", nullptr,
       "column 13 (max_bandwidth_mbps): integer 4294967296 is outside 0 to 4294967295"},
      {"max_retries 2^31", "max_retries = 2147483648", nullptr,
       "column 10 (max_retries): integer 2147483648 is outside -2147483648 to 2147483647"},
      {"max_retries text", "max_retries = 'many'", nullptr,
       "column 10 (max_retries): expected INTEGER, found TEXT"},
      {"enabled 2^31", "enabled = 2147483648", nullptr,
       "column 6 (enabled): integer 2147483648 is outside -2147483648 to 2147483647"},
      {"enabled text", "enabled = 'yes'", nullptr, "column 6 (enabled): expected INTEGER, found TEXT"},
      {"backoff real", "retry_backoff_ms = 1.5", nullptr,
       "column 11 (retry_backoff_ms): expected INTEGER, found REAL"},
      {"last run a blob", "last_run_at = x'35'", nullptr,
       "column 8 (last_run_at): expected TEXT, found BLOB"},
      {"next run a blob", "next_run_at = x'00'", nullptr,
       "column 9 (next_run_at): expected TEXT, found BLOB"},
      {"name a blob", "name = x'41'", nullptr, "column 1 (name): expected TEXT, found BLOB"},
      {"created_at a blob", "created_at = x'41'", nullptr,
       "column 7 (created_at): expected TEXT, found BLOB"},
  };
  // Each case starts from an empty table holding a single minimal row, so a value left from an
  // earlier case cannot affect the next.
  for (const OddValue& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    insert_minimal("odd");
    exec("UPDATE jobs SET " + c.assignment + " WHERE id = 'odd'");
    auto read = get_job(connection(), "odd");
    // Both readers run for every case. Their error prefixes differ: "Failed to read job" for
    // `get_job` and "Failed to collect jobs" for `list_jobs`.
    auto listed = list_jobs(connection());
    if (c.check) {
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_TRUE(read->has_value());
      c.check(**read);
      ASSERT_TRUE(listed.has_value()) << listed.error();
      ASSERT_EQ(listed->size(), 1u);
      // Comparing the listed row with the fetched one shows that both paths convert a row in the
      // same way.
      EXPECT_EQ(listed->front(), **read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "Failed to read job: " + c.failure);
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error(), "Failed to collect jobs: " + c.failure);
    }
  }
}

// One record is reused from row to row: every field of a row must overwrite
// what the row before left in it, an absent one included.
TEST_F(Persistence, EachJobVisitsTheListsRecordsInItsOrder) {
  // The `created_at` values give the order full, minimal, the two ties, then last. The minimal row
  // comes straight after a job with every field set, so it checks that hooks, patterns and
  // password are cleared, not left over from that job.
  ScheduledJob full = full_job();
  full.created_at = "2026-03-01T00:00:00+00:00";
  save(full);
  insert_minimal("minimal");
  exec("UPDATE jobs SET created_at = '2026-02-15T00:00:00+00:00' WHERE id = 'minimal'");
  ScheduledJob tie_first = make_job("tie-1", "2026-02-01T00:00:00+00:00");
  tie_first.hooks = JobHooks{std::nullopt, "echo post", std::nullopt};
  tie_first.port = 21;
  save(tie_first);
  save(make_job("tie-2", "2026-02-01T00:00:00+00:00"));
  ScheduledJob last = full_job();
  last.id = "last";
  // A one-character name after the longer names before it checks that the text is replaced whole.
  last.name = "a";
  last.created_at = "2025-12-31T23:59:59+00:00";
  save(last);

  auto listed = list_jobs(connection());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 5u);
  std::vector<ScheduledJob> visited;
  // The callback gets a reference to the reused record, so it must copy what it keeps. `push_back`
  // makes that copy.
  auto each = for_each_job(connection(), [&](ScheduledJob& job) { visited.push_back(job); });
  ASSERT_TRUE(each.has_value()) << each.error();
  // The visited jobs must match `list_jobs` one for one, ties included, so both walk the rows in
  // the same order.
  EXPECT_EQ(visited, *listed);
  EXPECT_EQ(visited[0].id, full.id);
  EXPECT_EQ(visited[1].id, "minimal");
  EXPECT_FALSE(visited[1].hooks.has_value());
  EXPECT_FALSE(visited[1].exclude_patterns.has_value());
  EXPECT_FALSE(visited[1].password.has_value());
  EXPECT_EQ(visited[4].id, "last");
  EXPECT_EQ(visited[4].name, "a");
}

// `created_at` places the bad row between newest and oldest. Iteration stops with an error at the
// bad row, so the callback has seen only the row before it.
TEST_F(Persistence, EachJobStopsAtTheFirstBadRow) {
  save(make_job("newest", "2026-03-01T00:00:00+00:00"));
  insert_minimal("bad");
  exec("UPDATE jobs SET created_at = '2026-02-01T00:00:00+00:00', max_retries = 2147483648 WHERE id = 'bad'");
  save(make_job("oldest", "2026-01-01T00:00:00+00:00"));
  std::vector<std::string> visited;
  auto each = for_each_job(connection(), [&](ScheduledJob& job) { visited.push_back(job.id); });
  ASSERT_FALSE(each.has_value());
  EXPECT_EQ(each.error(),
            "Failed to collect jobs: column 10 (max_retries): integer 2147483648 is outside -2147483648 to "
            "2147483647");
  // The oldest job is never visited, which shows there is no skipping past the bad row.
  EXPECT_EQ(visited, std::vector<std::string>{"newest"});
}

// One unconvertible row makes the whole list an error, never a shorter list. `get_job` on the good
// row still works, because it reads only that row.
TEST_F(Persistence, OneBadRowFailsTheWholeList) {
  save(make_job("good", "2026-01-02T00:00:00+00:00"));
  insert_minimal("bad");
  exec("UPDATE jobs SET max_bandwidth_mbps = -1 WHERE id = 'bad'");
  auto listed = list_jobs(connection());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(),
            "Failed to collect jobs: column 13 (max_bandwidth_mbps): integer -1 is outside 0 to 4294967295");
  auto good = get_job(connection(), "good");
  ASSERT_TRUE(good.has_value() && good->has_value());
}

// The listing reads from one snapshot. A row inserted and a row deleted by another connection
// while the callback runs are not seen, so "b" is still visited. The expected order puts tie-1
// before tie-2.
TEST_F(Persistence, EachJobIsVisitedFromTheStateTheListingBeganInWhateverIsCommittedMeanwhile) {
  save(make_job("b", "2026-02-01T00:00:00+00:00"));
  save(make_job("a", "2026-03-01T00:00:00+00:00"));
  save(make_job("tie-1", "2026-01-01T00:00:00+00:00"));
  save(make_job("tie-2", "2026-01-01T00:00:00+00:00"));
  auto other = db::connect((dir_ / "agent.db").string());
  ASSERT_TRUE(other.has_value());
  std::vector<std::string> visited;
  auto listed = for_each_job(connection(), [&](ScheduledJob& job) {
    // Another connection changes the table while the listing reads it.
    if (visited.empty()) {
      // This commit from the other connection succeeds while the listing's statement is still
      // open, so the reader does not block the writer.
      ASSERT_TRUE(save_job(*other, make_job("newer", "2026-04-01T00:00:00+00:00")).has_value());
      ASSERT_TRUE(delete_job(*other, "b").has_value());
    }
    visited.push_back(job.id);
  });
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "tie-1", "tie-2"}));
  // The state ended with the listing.
  auto after = list_jobs(connection());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 4u);
  EXPECT_EQ(after->front().id, "newer");
}

// Only enabled jobs with a non-empty schedule and a `next_run_at` are passed to the callback. The
// store does not check that the schedule or time parses, as the "not a schedule" row shows. A
// returned value replaces `next_run_at`, while nullopt leaves it as is. The result counts the rows
// rewritten.
TEST_F(Persistence, RewritingNextRunsAsksAboutEnabledScheduledJobsWithANextRunAndStoresTheAnswers) {
  struct Row {
    std::string id;
    std::string schedule;
    bool enabled;
    std::optional<std::string> next_run_at;
    bool asked;
  };
  const std::vector<Row> rows = {
      {"rewritten", "0 */5 * * * *", true, "2026-01-01T00:00:00+00:00", true},
      {"kept", "0 */5 * * * *", true, "2026-01-01T00:05:00+00:00", true},
      {"disabled", "0 */5 * * * *", false, "2026-01-01T00:00:00+00:00", false},
      {"no schedule", "", true, "2026-01-01T00:00:00+00:00", false},
      {"no next run", "0 */5 * * * *", true, std::nullopt, false},
      {"not a schedule", "oneshot", true, "not a time", true},
  };
  for (const Row& row : rows) {
    ScheduledJob job = make_job(row.id, "2026-01-01T00:00:00+00:00");
    job.schedule = row.schedule;
    job.enabled = row.enabled;
    job.next_run_at = row.next_run_at;
    // A fractional-second `last_run_at` is set on every row to show that rewriting never touches
    // it.
    job.last_run_at = "2025-12-31T23:55:00.5+00:00";
    save(job);
  }
  std::vector<std::string> asked;
  auto rewritten =
      rewrite_next_runs(connection(), [&](std::string_view schedule, std::string_view next_run_at) {
        asked.push_back(std::string(schedule) + " | " + std::string(next_run_at));
        // Only the row whose next run matches gets a new value. "kept" is asked, but receives
        // nullopt, so its stored value stays and the count is 1.
        return next_run_at == "2026-01-01T00:00:00+00:00"
                   ? std::optional<std::string>("2026-01-01T00:10:00+00:00")
                   : std::nullopt;
      });
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  EXPECT_EQ(*rewritten, 1u);
  std::vector<std::string> expected_asked;
  for (const Row& row : rows)
    if (row.asked) expected_asked.push_back(row.schedule + " | " + *row.next_run_at);
  // Both lists are sorted because the test does not pin the order in which rows are asked.
  std::sort(asked.begin(), asked.end());
  std::sort(expected_asked.begin(), expected_asked.end());
  EXPECT_EQ(asked, expected_asked);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // `.value().value()` throws if the read fails or the row is missing, which fails the test
    // case.
    const ScheduledJob job = get_job(connection(), row.id).value().value();
    EXPECT_EQ(job.next_run_at, row.id == "rewritten" ? "2026-01-01T00:10:00+00:00" : row.next_run_at);
    EXPECT_EQ(job.last_run_at, "2025-12-31T23:55:00.5+00:00");
  }
}

// An unknown id is a success holding an empty optional. Only a failed query is an error.
TEST_F(Persistence, UnknownIdIsAbsent) {
  auto read = get_job(connection(), "nope");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->has_value());
}

// `save_job` only inserts. A second job with the same id fails with SQLite's unique-constraint
// text after the store's prefix, and the first row keeps its name and stays the only row.
TEST_F(Persistence, SavingAnExistingIdFailsAndKeepsTheRow) {
  save(make_job("dup", "2026-01-01T00:00:00+00:00"));
  ScheduledJob again = make_job("dup", "2026-05-01T00:00:00+00:00");
  again.name = "replacement";
  auto saved = save_job(connection(), again);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to save job: UNIQUE constraint failed: jobs.id");
  EXPECT_EQ(query("SELECT name FROM jobs WHERE id = 'dup'"), "text:job dup");
  EXPECT_EQ(query("SELECT count(*) FROM jobs"), "int:1");
}

// The raw column is set before each case, so all four from-to pairs are covered on one row.
TEST_F(Persistence, SetEnabledStoresTheWantedValueWhateverWasStored) {
  struct Case {
    const char* name;
    bool stored;
    bool wanted;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"disable an enabled job", true, false, "int:0"},
      {"disable a disabled job", false, false, "int:0"},
      {"enable a disabled job", false, true, "int:1"},
      {"enable an enabled job", true, true, "int:1"},
  };
  save(make_job("t", "2026-01-01T00:00:00+00:00"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.stored ? "UPDATE jobs SET enabled = 1" : "UPDATE jobs SET enabled = 0");
    // A write that does not change the value still succeeds. Only an id that matches no row gives
    // the not-found error below.
    auto set = set_job_enabled(connection(), "t", c.wanted);
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(query("SELECT enabled FROM jobs"), c.after);
  }

  auto missing = set_job_enabled(connection(), "nope", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Job nope not found");
}

// Import inserts unless a row already has the same `server_job_id`, and returns true for an insert
// and false for a skip. A skip leaves the count at one even though the local id differs.
TEST_F(Persistence, ImportOncePerServerJobId) {
  ScheduledJob first = make_job("local-1", "2026-01-01T00:00:00+00:00");
  first.server_job_id = "srv-9";
  auto inserted = import_job_if_new(connection(), first);
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  EXPECT_TRUE(*inserted);

  ScheduledJob again = make_job("local-2", "2026-01-02T00:00:00+00:00");
  again.server_job_id = "srv-9";
  auto skipped = import_job_if_new(connection(), again);
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(query("SELECT count(*) FROM jobs"), "int:1");

  // Jobs with no server id are inserted each time, as plain-1 and plain-2 show, so the
  // one-per-server-id rule applies only when a server id is set.
  for (const char* id : {"plain-1", "plain-2"}) {
    auto plain = import_job_if_new(connection(), make_job(id, "2026-01-03T00:00:00+00:00"));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_TRUE(*plain);
  }
  EXPECT_EQ(query("SELECT count(*) FROM jobs"), "int:3");
}

TEST_F(Persistence, ImportFailuresLeaveNoTransactionOpen) {
  save(make_job("taken", "2026-01-01T00:00:00+00:00"));
  // This job has no server id, so import goes straight to the insert, and the unique error on the
  // local id comes back with the save prefix.
  auto duplicate = import_job_if_new(connection(), make_job("taken", "2026-01-02T00:00:00+00:00"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "Failed to save job: UNIQUE constraint failed: jobs.id");
  // BEGIN IMMEDIATE succeeds only when no transaction is open, so this checks that the failed
  // import rolled back its own.
  exec("BEGIN IMMEDIATE; ROLLBACK");

  // With the caller's transaction already open, import fails at its own BEGIN with SQLite's
  // nested-transaction error, and the test then closes the outer one.
  exec("BEGIN");
  auto nested = import_job_if_new(connection(), make_job("other", "2026-01-02T00:00:00+00:00"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "Failed to begin transaction: cannot start a transaction within a transaction");
  exec("ROLLBACK");
}

TEST_F(Persistence, ImportWhoseLookupFailsIsAnError) {
  // Dropping the column makes the lookup by server id fail. That must be an error, not "not found"
  // followed by an insert: the count stays at zero and no transaction is left open.
  exec("ALTER TABLE jobs DROP COLUMN server_job_id");
  ScheduledJob job = make_job("x", "2026-01-01T00:00:00+00:00");
  job.server_job_id = "srv-1";
  auto imported = import_job_if_new(connection(), job);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error(), "Failed to look up job: no such column: server_job_id");
  EXPECT_EQ(query("SELECT count(*) FROM jobs"), "int:0");
  exec("BEGIN IMMEDIATE; ROLLBACK");
}

TEST_F(Persistence, DeleteRemovesTheJobAndItsRuns) {
  save(make_job("keep", "2026-01-01T00:00:00+00:00"));
  save(make_job("gone", "2026-01-02T00:00:00+00:00"));
  int n = 0;
  // This makes run-1 for "keep" and run-2 and run-3 for "gone", so deletion must remove more than
  // one run and leave the other job's run.
  for (const char* job_id : {"keep", "gone", "gone"}) {
    JobRun run{"run-" + std::to_string(++n), job_id, "2026-01-03T00:00:00+00:00", std::nullopt, std::nullopt,
               JobRunStatus::Success};
    auto saved = save_job_run(connection(), run);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  // Deleting an id with no row succeeds and removes nothing.
  auto unknown = delete_job(connection(), "nope");
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_EQ(query("SELECT count(*) FROM jobs"), "int:2");

  auto deleted = delete_job(connection(), "gone");
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(query("SELECT count(*) FROM jobs"), "int:1");
  EXPECT_EQ(query("SELECT count(*) FROM job_runs WHERE job_id = 'gone'"), "int:0");
  EXPECT_EQ(query("SELECT count(*) FROM job_runs WHERE job_id = 'keep'"), "int:1");
}

// The status enum is stored as lowercase text, and absent `completed_at` and `error_message` as
// NULL.
TEST_F(Persistence, JobRunsAreStoredWithTheirStatusText) {
  save(make_job("j", "2026-01-01T00:00:00+00:00"));
  const JobRun failed{"r-failed",
                      "j",
                      "2026-01-01T01:00:00+00:00",
                      "2026-01-01T01:00:05+00:00",
                      "Transfer failed after 4 attempts: boom",
                      JobRunStatus::Failed};
  const JobRun succeeded{"r-ok",       "j",          "2026-01-01T02:00:00+00:00",
                         std::nullopt, std::nullopt, JobRunStatus::Success};
  ASSERT_TRUE(save_job_run(connection(), failed).has_value());
  ASSERT_TRUE(save_job_run(connection(), succeeded).has_value());

  EXPECT_EQ(query("SELECT status FROM job_runs WHERE id = 'r-failed'"), "text:failed");
  EXPECT_EQ(query("SELECT error_message FROM job_runs WHERE id = 'r-failed'"),
            "text:Transfer failed after 4 attempts: boom");
  EXPECT_EQ(query("SELECT completed_at FROM job_runs WHERE id = 'r-failed'"),
            "text:2026-01-01T01:00:05+00:00");
  EXPECT_EQ(query("SELECT started_at FROM job_runs WHERE id = 'r-failed'"), "text:2026-01-01T01:00:00+00:00");
  EXPECT_EQ(query("SELECT status FROM job_runs WHERE id = 'r-ok'"), "text:success");
  EXPECT_EQ(query("SELECT error_message FROM job_runs WHERE id = 'r-ok'"), "NULL");
  EXPECT_EQ(query("SELECT completed_at FROM job_runs WHERE id = 'r-ok'"), "NULL");

  const JobRun orphan{"r-orphan",   "nope",       "2026-01-01T03:00:00+00:00",
                      std::nullopt, std::nullopt, JobRunStatus::Success};
  // A run for a job that does not exist is refused, so foreign keys are enforced on this
  // connection.
  auto refused = save_job_run(connection(), orphan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to save job run: FOREIGN KEY constraint failed");
}

// An operator's shell inside BEGIN holds a snapshot while the log is large:
// the run is saved without waiting for the reader to go.
TEST_F(Persistence, ARunIsSavedBesideAReaderWithoutWaitingForIt) {
  save(make_job("j", "2026-01-01T00:00:00+00:00"));
  // After BEGIN and a SELECT, the second connection holds a read snapshot until it commits.
  auto reader = db::connect((dir_ / "agent.db").string());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->exec("BEGIN").has_value());
  ASSERT_TRUE(reader->exec("SELECT count(*) FROM jobs").has_value());
  // Past the log's checkpoint threshold: the save's commit checkpoints.
  exec("INSERT INTO settings VALUES ('filler', hex(randomblob(800000)))");

  const testing::StoreSleeps sleeps;
  const JobRun run{"r", "j", "2026-01-01T01:00:00+00:00", std::nullopt, std::nullopt, JobRunStatus::Success};
  auto saved = save_job_run(connection(), run);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The reader commits only after the save returns, so a sleep count of zero means the save
  // finished without waiting for the reader.
  EXPECT_EQ(sleeps.count(), 0);
  ASSERT_TRUE(reader->exec("COMMIT").has_value());
  EXPECT_EQ(query("SELECT status FROM job_runs WHERE id = 'r'"), "text:success");
}

TEST_F(Persistence, AStoreThatCanBeWrittenPassesTheCheckAndOneOpenedForReadingFailsIt) {
  // A zero count shows the check leaves no run behind, and the BEGIN and COMMIT that follow show
  // it leaves no transaction open.
  EXPECT_TRUE(check_store_writable(connection()).has_value());
  EXPECT_EQ(query("SELECT count(*) FROM job_runs"), "int:0");
  // The check leaves no transaction open behind it.
  exec("BEGIN");
  exec("COMMIT");

  // A URI with `mode=ro` opens the same file for reading only, so the check's write fails with
  // SQLite's read-only message after the store's prefix.
  auto read_only = db::connect("file:" + (dir_ / "agent.db").string() + "?mode=ro");
  ASSERT_TRUE(read_only.has_value()) << read_only.error().message;
  auto refused = check_store_writable(*read_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The store cannot be written, so the job was not run: attempt to write a readonly database");
}

TEST_F(Persistence, TimestampsAreStoredAbsentAsNull) {
  ScheduledJob job = make_job("ts", "2026-01-01T00:00:00+00:00");
  job.next_run_at = "2026-01-01T00:05:00+00:00";
  save(job);
  // Both timestamps are written in one call. A nullopt `next_run_at` is stored as NULL, not left
  // unchanged.
  auto both =
      update_job_timestamps(connection(), "ts", "2026-01-01T00:05:00+00:00", "2026-01-01T00:10:00+00:00");
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(query("SELECT last_run_at FROM jobs"), "text:2026-01-01T00:05:00+00:00");
  EXPECT_EQ(query("SELECT next_run_at FROM jobs"), "text:2026-01-01T00:10:00+00:00");

  auto no_next = update_job_timestamps(connection(), "ts", "2026-01-01T00:10:00+00:00", std::nullopt);
  ASSERT_TRUE(no_next.has_value()) << no_next.error();
  EXPECT_EQ(query("SELECT last_run_at FROM jobs"), "text:2026-01-01T00:10:00+00:00");
  EXPECT_EQ(query("SELECT next_run_at FROM jobs"), "NULL");

  // An unknown id is a success that changes no row, so `last_run_at` keeps its earlier value.
  auto unknown = update_job_timestamps(connection(), "nope", std::nullopt, std::nullopt);
  EXPECT_TRUE(unknown.has_value());
  EXPECT_EQ(query("SELECT last_run_at FROM jobs"), "text:2026-01-01T00:10:00+00:00");
}

TEST_F(Persistence, JobSchedulerReachesTheSameRows) {
  // The scheduler gets its own connection to the same file, and the fixture's connection sees what
  // it writes, including the final deletion.
  auto connection = db::connect((dir_ / "agent.db").string());
  ASSERT_TRUE(connection.has_value());
  JobScheduler scheduler(core::new_transfer_queue(), std::move(*connection));
  ASSERT_TRUE(scheduler.save_job(make_job("s", "2026-01-01T00:00:00+00:00")).has_value());
  EXPECT_TRUE(scheduler.set_job_enabled("s", false).has_value());
  std::vector<ScheduledJob> listed;
  auto visited = scheduler.for_each_job([&](ScheduledJob& job) { listed.push_back(job); });
  ASSERT_TRUE(visited.has_value()) << visited.error();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed.front().enabled);
  auto duplicate = scheduler.save_job(make_job("s", "2026-01-01T00:00:00+00:00"));
  ASSERT_FALSE(duplicate.has_value());
  // The scheduler passes on the store's error text unchanged.
  EXPECT_EQ(duplicate.error(), "Failed to save job: UNIQUE constraint failed: jobs.id");
  ASSERT_TRUE(scheduler.delete_job("s").has_value());
  EXPECT_EQ(query("SELECT count(*) FROM jobs"), "int:0");
}

// A job created disabled keeps the next run of its creation; enabled a week
// later it is due at the next occurrence after the enabling, not at once.
// Enabling and disabling change nothing else.
TEST_F(Persistence, EnablingComputesTheNextRunFromNowAndDisablingChangesOnlyTheFlag) {
  struct Case {
    std::string schedule;
    std::optional<std::string> next_run_at;  // after enabling at 2026-02-08T20:32:10.5Z
  };
  // From 20:32:10.5 the daily 02:00 schedule next fires at 02:00 the following day, and the
  // every-15-second schedule at 20:32:15. "oneshot" yields no next run.
  const std::vector<Case> cases = {
      {"0 2 * * *", "2026-02-09T02:00:00+00:00"},
      {"*/15 * * * * * *", "2026-02-08T20:32:15+00:00"},
      {"oneshot", std::nullopt},
      {"0 0 1 1 * 2020", std::nullopt},  // no later occurrence
  };
  // The fake clock fixes the wall time, so the next run computed at enabling is exact.
  const auto clock = zyr::testing::FakeClock::make();
  const auto enabled_at = time::parse_rfc3339("2026-02-08T20:32:10.5Z");
  ASSERT_TRUE(enabled_at.has_value());
  clock->set_wall(*enabled_at);
  auto opened = db::connect((dir_ / "agent.db").string());
  ASSERT_TRUE(opened.has_value());
  JobScheduler scheduler(core::new_transfer_queue(), std::move(*opened), clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    ScheduledJob job = full_job();
    job.id = "enable-" + c.schedule;
    job.schedule = c.schedule;
    // Reads never return the password, so it is cleared before the job is saved and used as the
    // expected value.
    job.password.reset();
    save(job);

    // `enable_job` sets the flag and recomputes `next_run_at` from the clock. All other fields,
    // `last_run_at` included, must match the saved job.
    ASSERT_TRUE(scheduler.enable_job(job.id, job.schedule).has_value());
    ScheduledJob expected = job;
    expected.enabled = true;
    expected.next_run_at = c.next_run_at;
    EXPECT_EQ(get_job(connection(), job.id).value(), expected);
    if (c.next_run_at) {
      // The computed next run lies after the enabling instant, so the job is not due at once.
      EXPECT_FALSE(is_job_due(expected, *enabled_at));
    }

    // Disabling changes only the flag. The computed `next_run_at` stays stored.
    ASSERT_TRUE(scheduler.set_job_enabled(job.id, false).has_value());
    expected.enabled = false;
    EXPECT_EQ(get_job(connection(), job.id).value(), expected);
  }
  auto missing = scheduler.enable_job("nope", "0 2 * * *");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Job nope not found");
}

// Every operation on a file whose schema was never created.
TEST(PersistenceWithoutSchema, FailuresNameTheOperation) {
  // A bare `db::connect` on a new file creates no tables, so each call fails at its first
  // statement. Reads fail while preparing, and writes fail with their own operation's prefix. The
  // job has no server id, so import fails at its insert rather than at the lookup.
  testing::TempDir dir;
  auto connected = db::connect((dir / "bare.db").string());
  ASSERT_TRUE(connected.has_value());
  db::Connection& connection = *connected;
  const ScheduledJob job = make_job("x", "2026-01-01T00:00:00+00:00");
  const JobRun run{"r", "x", "2026-01-01T00:00:00+00:00", std::nullopt, std::nullopt, JobRunStatus::Success};

  struct Case {
    std::string name;
    std::function<std::string()> call;  // the error text, or "ok"
    std::string error;
  };
  // A success maps to "ok", so a call that unexpectedly succeeds shows up as a mismatch rather
  // than a crash.
  auto error_of = [](const auto& result) { return result.has_value() ? std::string("ok") : result.error(); };
  const std::vector<Case> cases = {
      {"list", [&] { return error_of(list_jobs(connection)); },
       "Failed to prepare query: no such table: jobs"},
      {"get", [&] { return error_of(get_job(connection, "x")); },
       "Failed to prepare query: no such table: jobs"},
      {"set enabled", [&] { return error_of(set_job_enabled(connection, "x", true)); },
       "Failed to toggle job: no such table: jobs"},
      {"enable", [&] { return error_of(enable_job(connection, "x", std::nullopt)); },
       "Failed to toggle job: no such table: jobs"},
      {"save", [&] { return error_of(save_job(connection, job)); },
       "Failed to save job: no such table: jobs"},
      {"import", [&] { return error_of(import_job_if_new(connection, job)); },
       "Failed to save job: no such table: jobs"},
      {"delete", [&] { return error_of(delete_job(connection, "x")); },
       "Failed to delete job: no such table: jobs"},
      {"run", [&] { return error_of(save_job_run(connection, run)); },
       "Failed to save job run: no such table: job_runs"},
      {"timestamps",
       [&] { return error_of(update_job_timestamps(connection, "x", std::nullopt, std::nullopt)); },
       "Failed to update job timestamps: no such table: jobs"},
      {"next runs",
       [&] {
         return error_of(rewrite_next_runs(
             connection, [](std::string_view, std::string_view) { return std::optional<std::string>(); }));
       },
       "Failed to prepare query: no such table: jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.error);
  }
}

// Another connection holds the file's exclusive lock; ours does not wait.
// In write-ahead-log mode another connection's write lock keeps writers out,
// not readers: reads go on, and a transaction that must write fails once the
// busy timeout is over.
TEST_F(Persistence, ALockedFileStopsWritersNotReaders) {
  save(make_job("j", "2026-01-01T00:00:00+00:00"));
  auto other = db::connect((dir_ / "agent.db").string());
  ASSERT_TRUE(other.has_value());
  // An exclusive transaction on the other connection takes the write lock on the file.
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE").has_value());
  // With a zero busy timeout, the blocked write fails at once rather than after a wait.
  ASSERT_TRUE(connection().set_busy_timeout(std::chrono::milliseconds(0)).has_value());

  auto read = get_job(connection(), "j");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->has_value());
  auto listed = list_jobs(connection());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  ScheduledJob job = make_job("k", "2026-01-02T00:00:00+00:00");
  job.server_job_id = "srv";
  auto imported = import_job_if_new(connection(), job);
  ASSERT_FALSE(imported.has_value());
  // Import fails at its BEGIN, before any lookup or insert, which shows its transaction needs the
  // write lock from the start.
  EXPECT_EQ(imported.error(), "Failed to begin transaction: database is locked");

  ASSERT_TRUE(other->exec("ROLLBACK").has_value());
  // After the lock is released the same job imports, so the failed attempt left nothing behind.
  auto retried = import_job_if_new(connection(), job);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_TRUE(*retried);
}

// A query that fails while it runs is an error, never "absent" or a short list.
TEST_F(Persistence, AQueryFailingWhileItRunsIsAnErrorNotAbsent) {
  save(make_job("j", "2026-01-01T00:00:00+00:00"));
  // Interrupts every statement at its first step; preparing runs none.
  sqlite3_progress_handler(
      connection().native_handle(), 1, [](void*) { return 1; }, nullptr);
  auto read = get_job(connection(), "j");
  ASSERT_FALSE(read.has_value());
  // An interrupted read is an error, not an absent job. The list uses the prefix "Failed to list
  // jobs", which is distinct from "Failed to collect jobs" for a row that cannot be converted.
  EXPECT_EQ(read.error(), "Failed to read job: interrupted");
  auto listed = list_jobs(connection());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "Failed to list jobs: interrupted");

  // Removing the handler makes the next read succeed, so the connection stays usable after an
  // interrupted statement.
  sqlite3_progress_handler(connection().native_handle(), 0, nullptr, nullptr);
  auto after = get_job(connection(), "j");
  ASSERT_TRUE(after.has_value() && after->has_value());
}

}  // namespace
}  // namespace zyr::jobs
