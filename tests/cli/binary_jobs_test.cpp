// `jobs create|list|delete|enable|disable` run by the real binary against a
// real database in a temporary home, with and without the fake dashboard.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "json/reader.hpp"
#include "peers/fake_dashboard.hpp"
#include "util/time.hpp"

namespace zyr::cli {
namespace {

using testing::AgentBinary;
using testing::lines_of;
using testing::open_agent_db;
using testing::query_rows;
using testing::write_agent_config;

// A five-field schedule for 02:00 each day. The create test expects the printed next run to end in
// T02:00:00+00:00.
const std::string kSchedule = "0 2 * * *";

// `text` (ASCII) padded with spaces to `width`.
std::string pad(const std::string& text, std::size_t width) {
  // Never cuts: a text at or over `width` comes back unchanged. For example, "Status" to 12 gains
  // six spaces, and a 25-character name to 20 gains none. Bytes equal columns only for ASCII,
  // hence the note above.
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// The id of the "Job '...' created with ID: <id>" line that `out` starts with.
std::string created_id(const std::string& out) {
  const auto lines = lines_of(out);
  constexpr std::string_view kMarker = " created with ID: ";
  // Gives "" instead of failing, so callers assert the id is non-empty and print the whole output
  // when it is not.
  if (lines.empty() || !lines[0].starts_with("Job '")) return "";
  const std::size_t at = lines[0].find(kMarker);
  // Exactly 36 characters must follow the marker. A shorter id, or trailing text on the line,
  // gives "".
  if (at == std::string::npos || lines[0].size() != at + kMarker.size() + 36) return "";
  return lines[0].substr(at + kMarker.size());
}

// Only source, destination and schedule are given. The job must come out disabled with the default
// retries and backoff, print three lines and store one row.
TEST(JobsCreate, StoresADisabledJobWithDefaults) {
  AgentBinary agent;
  write_agent_config(agent);
  // Without --name, the expected name is "job-" plus the first eight characters of the id, as
  // checked on the first line below.
  auto run =
      agent.run({"jobs", "create", "--source", "/src/a", "--destination", "/dst/a", "--schedule", kSchedule});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string id = created_id(run.out);
  ASSERT_FALSE(id.empty()) << run.out;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], "Job 'job-" + id.substr(0, 8) + "' created with ID: " + id);
  EXPECT_EQ(lines[1], "Max retries: 3, Backoff: 1000ms");
  // The date depends on when the test runs, so only the suffix and the total length are fixed. The
  // sample string just supplies that length.
  EXPECT_TRUE(lines[2].starts_with("Next run: ") && lines[2].ends_with("T02:00:00+00:00") &&
              lines[2].size() == std::string("Next run: 2026-01-01T02:00:00+00:00").size())
      << lines[2];

  // Opened after the binary has exited, so it reads only what the run stored.
  auto db = open_agent_db(agent);
  const auto rows =
      query_rows(db,
                 "SELECT name, schedule, source, destination, protocol, enabled, max_retries, "
                 "retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, next_run_at FROM jobs");
  ASSERT_EQ(rows.size(), 1u);
  // next_run_at must equal the printed time after "Next run: " (10 characters), so the stored and
  // printed times agree. Encryption and bandwidth default to 0.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"job-" + id.substr(0, 8), kSchedule, "/src/a", "/dst/a",
                                               "local", "0", "3", "1000", "0", "0", lines[2].substr(10)}));
}

// Each case runs in a fresh agent and home, so exactly one jobs row is expected when the
// encryption column is queried.
TEST(JobsCreate, PrintsWhatTheOptionsAsk) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::vector<std::string> out_after_retries;  // lines after "Max retries"
    std::string err;
    std::string encryption_column;
  };
  // Encryption is stored as enabled (column "1"), yet the run must warn that transfers are not
  // encrypted.
  const std::string warning =
      "Warning: in-transit encryption is recorded for this job, but no encryption is applied to transfers.\n";
  const std::vector<Case> cases = {
      {"oneshot disabled",
       {"--schedule", "oneshot"},
       {"Job disabled - next run will be calculated when enabled"},
       "",
       "0"},
      {"oneshot enabled", {"--schedule", "oneshot", "--enabled"}, {"Next run: none (one-shot job)"}, "", "0"},
      {"encryption is stored but not claimed",
       {"--schedule", "oneshot", "--encryption", "AES-256"},
       {"Job disabled - next run will be calculated when enabled"},
       warning,
       "1"},
      {"compression is not claimed",
       {"--schedule", "oneshot", "--compression", "GZIP", "--max-retries", "5", "--retry-backoff-ms", "0"},
       {"Job disabled - next run will be calculated when enabled"},
       "Warning: gzip compression is requested for this job, but no compression is applied to transfers.\n",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    write_agent_config(agent);
    // The -n option fixes the name, so the first line can be checked by its prefix whatever id is
    // made.
    std::vector<std::string> args = {"jobs", "create", "-s", "/a", "-d", "/b", "-n", "named"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = agent.run(args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Job 'named' created with ID: "));
    EXPECT_TRUE(lines[1].starts_with("Max retries: "));
    // Everything after the retries line must match exactly. A disabled job prints the "calculated
    // when enabled" line in place of a next run, and an enabled one-shot prints none.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.out_after_retries);
    auto db = open_agent_db(agent);
    // Only --encryption sets the column; the compression case keeps it at 0 while still warning.
    EXPECT_EQ(query_rows(db, "SELECT encryption_enabled FROM jobs"),
              (std::vector<std::vector<std::string>>{{c.encryption_column}}));
  }
}

// Diagnostics are compared as prefixes. The second case has both a bad schedule and bad encryption
// and must report the schedule. The third has bad encryption and bad compression and must report
// encryption, which fixes the checking order.
TEST(JobsCreate, RefusesBadOptionsInOrderAndStoresNothing) {
  struct Case {
    std::vector<std::string> extra;
    std::string diagnostic;
  };
  // The double space in "* *  *" must still count as three fields in the expected message.
  const std::vector<Case> cases = {
      {{"--schedule", "* *  *"}, "\"Invalid cron schedule '* *  *': Expected 5-7 cron fields, got 3\""},
      {{"--schedule", "* * * bad *", "--encryption", "aes128"}, "\"Invalid cron schedule '* * * bad *': "},
      {{"--schedule", "oneshot", "--encryption", "aes128", "--compression", "lz4"},
       "\"Unsupported encryption type: aes128. Supported: aes256\""},
      {{"--schedule", "oneshot", "--compression", "Lz4"},
       "\"Unsupported compression type: Lz4. Supported: none, gzip, zstd\""},
      {{"--schedule", "oneshot", "--retry-backoff-ms=-1"},
       "\"Invalid retry backoff: -1ms. The backoff must be 0 or more\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    AgentBinary agent;
    write_agent_config(agent);
    std::vector<std::string> args = {"jobs", "create", "-s", "/a", "-d", "/b"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = agent.run(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: " + c.diagnostic)) << run.err;
    auto db = open_agent_db(agent);
    // A refused create must leave the jobs table empty, not hold a half-made row.
    EXPECT_TRUE(query_rows(db, "SELECT id FROM jobs").empty());
  }
}

TEST(JobsCreate, SyncsTheJobToTheDashboard) {
  auto dashboard = zyr::testing::FakeDashboard::start();
  ASSERT_TRUE(dashboard) << dashboard.error();
  // The scripted job id holds an escape byte inside a terminal sequence. The run must print it
  // with that byte replaced by the UTF-8 replacement character rather than passing it through.
  ASSERT_TRUE(
      (*dashboard)
          ->script({zyr::testing::json_answer(
              "POST", "/api/agents/jobs", R"({"success":true,"data":{"job":{"id":"dash-\u001b[2Jjob"}}})")}));
  AgentBinary agent;
  write_agent_config(agent, testing::DashboardSettings{(*dashboard)->url()});
  auto run = agent.run(
      {"jobs", "create", "-s", "/a", "-d", "/b", "--schedule", "oneshot", "-n", "synced", "--enabled"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out).back(), "Job synced to dashboard: dash-\xEF\xBF\xBD[2Jjob");
  // Exactly one request must reach the dashboard for a single create.
  auto requests = (*dashboard)->requests(1);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].header("X-API-Key"), testing::kApiKey);
  auto body = json::parse((*requests)[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->find("name")->as_string(), "synced");
  EXPECT_EQ(*body->find("schedule")->as_string(), "oneshot");
  EXPECT_EQ(*body->find("enabled")->as_bool(), true);
  // maxRetries is sent as the default 3 although no retry option was given.
  EXPECT_EQ(body->find("maxRetries")->as_number()->as_i64(), 3);
}

// A 500 answer with success false still exits 0. Stderr carries both warning lines, and the job
// stays in the database.
TEST(JobsCreate, DashboardFailureOnlyWarns) {
  auto dashboard = zyr::testing::FakeDashboard::start();
  ASSERT_TRUE(dashboard) << dashboard.error();
  ASSERT_TRUE((*dashboard)
                  ->script({zyr::testing::json_answer("POST", "/api/agents/jobs",
                                                      R"({"success":false,"error":"nope"})", 500)}));
  AgentBinary agent;
  write_agent_config(agent, testing::DashboardSettings{(*dashboard)->url()});
  auto run = agent.run({"jobs", "create", "-s", "/a", "-d", "/b", "--schedule", "oneshot"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err,
            "Warning: Failed to sync job to dashboard: Failed to create job: 500 Internal Server Error\n"
            "Job was saved locally and will sync when dashboard is available.\n");
  auto db = open_agent_db(agent);
  EXPECT_EQ(query_rows(db, "SELECT id FROM jobs").size(), 1u);
}

TEST(JobsList, ShowsTheTableWithCutsAndDetails) {
  AgentBinary agent;
  write_agent_config(agent);
  auto empty = agent.run({"jobs", "list"});
  EXPECT_EQ(empty.exit_status, 0);
  // An empty table prints only this line, with no header.
  EXPECT_EQ(empty.out, "No scheduled jobs found.\n");

  auto db = open_agent_db(agent);
  // j1's name is 25 characters, over the 20-wide column. Its source is exactly 30 characters and
  // its destination 31. j2's schedule has a trailing space, making it 13 characters, and its
  // destination ends in an escape byte. j2 has NULL times, so no detail lines.
  testing::exec_sql(
      db,
      "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, "
      "next_run_at, last_run_at) VALUES "
      "('j1', 'a-name-longer-than-twenty', '0 0 12 * * *', '" +
          std::string(30, 's') + "', '" + std::string(31, 'd') +
          "', 'local', 0, '2026-01-01T00:00:00+00:00', 'N1', 'L1'),"
          "('j2', 'two', '0 0 12 * * * ', 'src', 'dst\x1b', 'local', 1, '2026-02-01T00:00:00+00:00', "
          "NULL, NULL)");
  // Column widths 12+20+12+30+30 plus four separating spaces make 104, the length of the dash
  // rule.
  const std::string header = pad("Status", 12) + " " + pad("Name", 20) + " " + pad("Schedule", 12) + " " +
                             pad("Source", 30) + " " + pad("Destination", 30) + "\n" + std::string(104, '-') +
                             "\n";
  // The 13-byte schedule is cut to 9 bytes plus "...", giving "0 0 12 * ...". The escape becomes a
  // 3-byte replacement character, yet padding is 26 spaces for 4 visible characters (30 - 4). So
  // padding counts characters, not bytes.
  const std::string row_two = pad("Enabled", 12) + " " + pad("two", 20) + " " + "0 0 12 * ..." + " " +
                              pad("src", 30) + " " + "dst\xEF\xBF\xBD" + std::string(26, ' ') + "\n";
  // The long name is printed whole and pushes the rest of the row right. The 12-character schedule
  // fits as is. The 31-character destination becomes 27 d's plus "...". Detail lines are indented
  // 12 spaces.
  const std::string row_one = pad("Disabled", 12) + " a-name-longer-than-twenty 0 0 12 * * * " +
                              std::string(30, 's') + " " + std::string(27, 'd') +
                              "...\n            Next run: N1\n            Last run: L1\n";
  auto all = agent.run({"jobs", "list"});
  EXPECT_EQ(all.exit_status, 0);
  // j2 comes before j1 because its February created_at is newer, so the listing runs newest first.
  EXPECT_EQ(all.out, "Scheduled Jobs (2/2):\n" + header + row_two + row_one);
  auto enabled = agent.run({"jobs", "list", "--enabled"});
  EXPECT_EQ(enabled.out, "Scheduled Jobs (1/2):\n" + header + row_two);
  testing::exec_sql(db, "UPDATE jobs SET enabled = 0");
  auto none_enabled = agent.run({"jobs", "list", "--enabled"});
  // With no row enabled, the count reads 0/2 and the header still prints, unlike the empty-table
  // message.
  EXPECT_EQ(none_enabled.out, "Scheduled Jobs (0/2):\n" + header);
}

// ASCII `text` as the listing cuts it to `max_bytes`.
std::string cut(const std::string& text, std::size_t max_bytes) {
  // Keeps max_bytes - 3 bytes and appends "...", so a cut text is exactly max_bytes long. For
  // example, 31 d's cut to 30 gives 27 d's and "...".
  return text.size() <= max_bytes ? text : text.substr(0, max_bytes - 3) + "...";
}

// Thousands of rows, far more text than one write, with runs of equal creation
// times and detail lines that come and go from row to row: every row is
// printed once, whole, in the order SQLite gives the listing's own query.
TEST(JobsList, ManyRowsComeWholeInTheStoresOrder) {
  AgentBinary agent;
  write_agent_config(agent);
  auto db = open_agent_db(agent);
  // 3000 rows (i from 0 to 2999). created_at repeats in runs of three across 28 days, giving many
  // ties. Next runs appear on even rows, last runs on every fifth row, and hooks and exclude
  // patterns on some rows, though neither is printed.
  testing::exec_sql(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, "
      "next_run_at, last_run_at, hooks, exclude_patterns) "
      "SELECT printf('j%04d', i), "
      "CASE WHEN i % 7 = 0 THEN printf('a name longer than twenty %d', i) ELSE printf('n%d', i) END, "
      "CASE i % 3 WHEN 0 THEN 'oneshot' WHEN 1 THEN '0 0 12 * * MON-FRI' ELSE '*/5 * * * *' END, "
      "printf('/src/%d', i) || CASE WHEN i % 2 = 0 THEN '/a/long/folder/path/of/the/source' ELSE '' END, "
      "printf('/dst/%d', i) || CASE WHEN i % 5 = 0 THEN '/a/long/folder/path/of/the/target' ELSE '' END, "
      "'local', i % 4 != 0, printf('2026-01-%02dT00:00:00+00:00', 1 + (i / 3) % 28), "
      "CASE WHEN i % 2 = 0 THEN printf('N%d', i) END, CASE WHEN i % 5 = 0 THEN printf('L%d', i) END, "
      "CASE WHEN i % 11 = 0 THEN '{\"pre_transfer\":\"true\"}' END, "
      "CASE WHEN i % 13 = 0 THEN '[\"*.tmp\"]' END FROM n");
  // The listing's own statement, so that equal times come in the same order.
  const auto rows =
      testing::query_rows(db,
                          "SELECT id, name, schedule, source, destination, protocol, enabled, created_at, "
                          "last_run_at, next_run_at, "
                          "max_retries, retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks, "
                          "server_job_id, host, port, "
                          "username, private_key_path, exclude_patterns FROM jobs ORDER BY created_at DESC");
  ASSERT_EQ(rows.size(), 3000u);
  const std::string header = pad("Status", 12) + " " + pad("Name", 20) + " " + pad("Schedule", 12) + " " +
                             pad("Source", 30) + " " + pad("Destination", 30) + "\n" + std::string(104, '-') +
                             "\n";
  std::string all_rows;
  std::string enabled_rows;
  std::size_t enabled = 0;
  for (const auto& row : rows) {
    // Names are only padded, never cut; schedule, source and destination are cut to their widths,
    // then padded.
    std::string lines = pad(row[6] == "1" ? "Enabled" : "Disabled", 12) + " " + pad(row[1], 20) + " " +
                        pad(cut(row[2], 12), 12) + " " + pad(cut(row[3], 30), 30) + " " +
                        pad(cut(row[4], 30), 30) + "\n";
    // Column 9 is next_run_at and column 8 is last_run_at. A NULL comes back as the text "NULL",
    // and the next run's line precedes the last run's.
    if (row[9] != "NULL") lines += "            Next run: " + row[9] + "\n";
    if (row[8] != "NULL") lines += "            Last run: " + row[8] + "\n";
    all_rows += lines;
    if (row[6] == "1") {
      ++enabled;
      enabled_rows += lines;
    }
  }
  // enabled is i % 4 != 0, so 3000 - 750 = 2250 rows.
  ASSERT_EQ(enabled, 2250u);
  auto all = agent.run({"jobs", "list"});
  EXPECT_EQ(all.exit_status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  // Compared with EXPECT_TRUE so a mismatch prints only the first 2000 characters, not both full
  // outputs.
  EXPECT_TRUE(all.out == "Scheduled Jobs (3000/3000):\n" + header + all_rows) << all.out.substr(0, 2000);
  auto only_enabled = agent.run({"jobs", "list", "--enabled"});
  EXPECT_EQ(only_enabled.exit_status, 0) << only_enabled.err;
  EXPECT_TRUE(only_enabled.out == "Scheduled Jobs (2250/3000):\n" + header + enabled_rows)
      << only_enabled.out.substr(0, 2000);
}

// A row that cannot be read, after many that can, shows none of them.
TEST(JobsList, AnUnreadableRowPrintsNoRowAtAll) {
  AgentBinary agent;
  write_agent_config(agent);
  auto db = open_agent_db(agent);
  // These 2000 valid rows date from February. The bad row below dates from January, so under
  // newest-first order it is read after all of them.
  testing::exec_sql(db,
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                    "INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) "
                    "SELECT printf('j%04d', i), printf('n%d', i), 'oneshot', '/s', '/d', 'local', "
                    "printf('2026-02-01T00:00:00.%03d+00:00', i % 1000) FROM n");
  // A bandwidth of -1 cannot be read as an unsigned column value, so reading this row fails.
  testing::exec_sql(db,
                    "INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at, "
                    "max_bandwidth_mbps) VALUES ('bad', 'b', 'oneshot', '/s', '/d', 'local', "
                    "'2026-01-01T00:00:00+00:00', -1)");
  auto run = agent.run({"jobs", "list"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  // Column 13 counts from zero in the listing's statement, where max_bandwidth_mbps is the
  // fourteenth column.
  EXPECT_EQ(run.err,
            "Error: \"Failed to collect jobs: column 13 (max_bandwidth_mbps): integer -1 is outside 0 to "
            "4294967295\"\n");
}

// The steps share one job and run in order, each expecting the state the step before left behind.
TEST(JobsEnableDisableDelete, LeaveTheJobInTheAskedState) {
  AgentBinary agent;
  write_agent_config(agent);
  auto db = open_agent_db(agent);
  testing::exec_sql(
      db,
      "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at) "
      "VALUES ('j1', 'n', 'oneshot', 's', 'd', 'local', 0, '2026-01-01T00:00:00+00:00')");
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string enabled;  // the column afterwards
  };
  const std::vector<Step> steps = {
      {{"jobs", "enable", "--id", "j1"}, 0, "Job j1 enabled.\n", "", "1"},
      {{"jobs", "enable", "-i", "j1"}, 0, "Job j1 was already enabled.\n", "", "1"},
      {{"jobs", "disable", "--id", "j1"}, 0, "Job j1 disabled.\n", "", "0"},
      {{"jobs", "disable", "--id", "j1"}, 0, "Job j1 was already disabled.\n", "", "0"},
      {{"jobs", "enable", "--id", "nope"}, 1, "", "Error: \"Job nope not found\"\n", "0"},
      {{"jobs", "disable", "--id", "nope"}, 1, "", "Error: \"Job nope not found\"\n", "0"},
      {{"jobs", "delete", "--id", "nope"}, 0, "Job nope deleted.\n", "", "0"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[1] + " " + step.args.back());
    auto run = agent.run(step.args);
    EXPECT_EQ(run.exit_status, step.status);
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, step.err);
    // After every step exactly one row remains, with its enabled column as the step lists.
    EXPECT_EQ(query_rows(db, "SELECT enabled FROM jobs"),
              (std::vector<std::vector<std::string>>{{step.enabled}}));
  }
  auto removed = agent.run({"jobs", "delete", "--id", "j1"});
  EXPECT_EQ(removed.out, "Job j1 deleted.\n");
  EXPECT_TRUE(query_rows(db, "SELECT id FROM jobs").empty());
}

// A job created disabled with "Job disabled - next run will be calculated
// when enabled" gets its next run when it is enabled: the next occurrence
// after the enabling, not the stale one of its creation.
TEST(JobsEnable, CalculatesTheNextRunFromTheTimeOfEnabling) {
  AgentBinary agent;
  write_agent_config(agent);
  // A seven-field schedule firing every five seconds. Created without --enabled, so the job is
  // disabled.
  auto created = agent.run({"jobs", "create", "-s", "/a", "-d", "/b", "--schedule", "*/5 * * * * * *"});
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const std::string id = created_id(created.out);
  ASSERT_FALSE(id.empty()) << created.out;
  auto db = open_agent_db(agent);
  const std::string columns =
      "SELECT name, schedule, source, destination, protocol, created_at, last_run_at, max_retries, "
      "retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks FROM jobs";
  // Snapshot of every other column, to show enabling changes only enabled and next_run_at.
  const auto others = query_rows(db, columns);
  // As if it had been created a week ago.
  testing::exec_sql(db, "UPDATE jobs SET next_run_at = '2026-01-01T02:00:00+00:00'");

  const auto before = time::now_utc();
  auto run = agent.run({"jobs", "enable", "--id", id});
  const auto after = time::now_utc();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Job " + id + " enabled.\n");
  const auto stored = query_rows(db, "SELECT enabled, next_run_at FROM jobs");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "1");
  const auto next = time::parse_rfc3339(stored[0][1]);
  ASSERT_TRUE(next.has_value()) << stored[0][1];
  EXPECT_GT(*next, before);
  // The next occurrence must fall after the enable began and no later than one five-second period
  // after it ended.
  EXPECT_LE(*next, after + std::chrono::seconds(5));
  EXPECT_EQ(query_rows(db, columns), others);
}

// An empty api_key must fail validation before the database file is created.
TEST(Jobs, InvalidConfigurationStopsBeforeTheDatabase) {
  AgentBinary agent;
  std::filesystem::create_directories(agent.default_config().parent_path());
  zyr::testing::write_file(agent.default_config(), "app_version = \"1\"\napi_key = \"\"\n");
  agent.set_env("ZYR_LOG=off");
  auto run = agent.run({"jobs", "list"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.starts_with("Configuration validation failed:\n")) << run.err;
  EXPECT_FALSE(std::filesystem::exists(testing::agent_database(agent)));
}

}  // namespace
}  // namespace zyr::cli
