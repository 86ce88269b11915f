// `list-transfers`, `dead-letters` and `retry` run by the real binary on
// transfers rows seeded with SQL (the agent writes none itself), and the
// dashboard's rows from the fake dashboard.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "peers/fake_dashboard.hpp"

namespace zyr::cli {
namespace {

using testing::AgentBinary;
using testing::open_agent_db;
using testing::query_rows;
using testing::write_agent_config;
using zyr::testing::json_answer;

// Lowercase UUID-form ids. The retry test depends on kDead matching the stored text exactly, and
// on its uppercase form finding no row.
const std::string kDead = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kFailed = "11111111-2222-4333-8444-555555555555";

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (top bits 10). For example,
// "✓ completed" is 13 bytes but 11 characters, so width 12 adds one space. Text already at or past
// the width gets no padding and is never cut.
std::string pad(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return text + std::string(width > chars ? width - chars : 0, ' ');
}

// Builds one listing row as the binary prints it: columns of 12, 20, 30 and 30 characters joined
// by single spaces.
std::string transfer_line(const std::string& status, const std::string& protocol, const std::string& source,
                          const std::string& destination) {
  return pad(status, 12) + " " + pad(protocol, 20) + " " + pad(source, 30) + " " + pad(destination, 30) +
         "\n";
}

// The header every listing test expects: the column titles, then a rule of 92 dashes (the four
// widths summed, without the separators).
const std::string kTransfersHeader =
    transfer_line("Status", "Protocol", "Source", "Destination") + std::string(92, '-') + "\n";

// The SQL is built by concatenation, so bytes and error are SQL literals. "NULL" gives a null
// column, "''" an empty string and "'gave up'" a quoted text. Every row gets destination /out,
// protocol local, started S, completed C and retry_count 4; the retry test relies on that 4.
void insert_transfer(db::Connection& db, const std::string& id, const std::string& status,
                     const std::string& created, const std::string& bytes = "NULL",
                     const std::string& error = "NULL", const std::string& source = "/in") {
  testing::exec_sql(db,
                    "INSERT INTO transfers (id, source, destination, protocol, status, bytes_transferred, "
                    "created_at, started_at, completed_at, error_message, retry_count) VALUES ('" +
                        id + "', '" + source + "', '/out', 'local', '" + status + "', " + bytes + ", '" +
                        created + "', 'S', 'C', " + error + ", 4)");
}

// With no rows and no dashboard configured, the count reads 0 and only the header follows, with
// nothing on stderr.
TEST(ListTransfers, EmptyDatabaseWithoutDashboard) {
  AgentBinary agent;
  write_agent_config(agent);
  auto run = agent.run({"list-transfers"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Recent transfers (showing last 0):\n" + kTransfersHeader);
}

// Three rows are seeded, and they print newest created_at first. Row a's 31-character source is
// cut to 27 characters plus "...", so it fits the 30-wide column. Row c's source is exactly 30 and
// stays whole. A Transferred line appears whenever bytes is not NULL, even for 0. An Error line
// appears even for an empty message. Row b, with NULL bytes and error, shows only Created. The ESC
// byte in c's error comes out as U+FFFD (EF BF BD), so no raw escape reaches the terminal.
TEST(ListTransfers, LocalRowsWithSymbolsCutsAndDetails) {
  AgentBinary agent;
  write_agent_config(agent);
  auto db = open_agent_db(agent);
  insert_transfer(db, "a", "queued", "2026-01-03T00:00:00+00:00", "0", "''", std::string(31, 's'));
  insert_transfer(db, "b", "paused", "2026-01-02T00:00:00+00:00");
  insert_transfer(db, "c", "completed", "2026-01-01T00:00:00+00:00", "12", "'bad\x1b[0m'",
                  std::string(30, 't'));
  // Five are allowed but three exist: the heading counts the rows shown, not the limit.
  auto run = agent.run({"list-transfers", "--limit", "5"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Recent transfers (showing last 3):\n" + kTransfersHeader +
                         transfer_line("⏳ queued", "local", std::string(27, 's') + "...", "/out") +
                         "            Transferred: 0 bytes\n            Created: 2026-01-03T00:00:00+00:00\n"
                         "            Error: \n" +
                         transfer_line("? paused", "local", "/in", "/out") +
                         "            Created: 2026-01-02T00:00:00+00:00\n" +
                         transfer_line("✓ completed", "local", std::string(30, 't'), "/out") +
                         "            Transferred: 12 bytes\n            Created: 2026-01-01T00:00:00+00:00\n"
                         "            Error: bad\xEF\xBF\xBD[0m\n");
  // -l is the short form of --limit; with one row allowed the heading reads 1.
  auto limited = agent.run({"list-transfers", "-l", "1"});
  EXPECT_TRUE(limited.out.starts_with("Recent transfers (showing last 1):\n")) << limited.out;
}

// Three local and four dashboard rows merge into one listing ordered by createdAt, newest first.
// Dashboard l2 shares its id with a local row, and only its dashboard form (failed, sftp, /r2) is
// printed. r2 lacks every field but createdAt and shows "?" and unknown throughout. r3, with no
// createdAt, is not among the five shown.
TEST(ListTransfers, MergesTheDashboardRows) {
  auto dashboard = zyr::testing::FakeDashboard::start();
  ASSERT_TRUE(dashboard) << dashboard.error();
  // The -l value is passed to the dashboard as the limit query parameter.
  ASSERT_TRUE(
      (*dashboard)->script({json_answer("GET", "/api/agents/agent-1/transfers?limit=5", R"({"success":true,
      "data":{"transfers":[
        {"id":"l2","status":"failed","protocol":"sftp","source":"/r2","destination":"/d","createdAt":"2026-01-02T00:00:00+00:00"},
        {"id":"r1","status":"running","protocol":"ftp","source":"/r1","destination":"/d","createdAt":"2026-01-05T00:00:00+00:00"},
        {"id":"r2","createdAt":"2026-01-04T00:00:00+00:00"},
        {"id":"r3","status":"completed","protocol":"local","source":"/r3","destination":"/d"}]}})")}));
  AgentBinary agent;
  write_agent_config(agent, testing::DashboardSettings{(*dashboard)->url(), testing::kApiKey, "agent-1"});
  auto db = open_agent_db(agent);
  insert_transfer(db, "l1", "completed", "2026-01-03T00:00:00+00:00");
  insert_transfer(db, "l2", "completed", "2026-01-02T00:00:00+00:00");
  insert_transfer(db, "l3", "completed", "2026-01-01T00:00:00+00:00");
  auto run = agent.run({"list-transfers", "-l", "5"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Recent transfers (showing last 5):\n" + kTransfersHeader +
                         transfer_line("→ running", "ftp", "/r1", "/d") +
                         "            Created: 2026-01-05T00:00:00+00:00\n" +
                         transfer_line("? unknown", "unknown", "unknown", "unknown") +
                         "            Created: 2026-01-04T00:00:00+00:00\n" +
                         transfer_line("✓ completed", "local", "/in", "/out") +
                         "            Created: 2026-01-03T00:00:00+00:00\n" +
                         transfer_line("✗ failed", "sftp", "/r2", "/d") +
                         "            Created: 2026-01-02T00:00:00+00:00\n" +
                         transfer_line("✓ completed", "local", "/in", "/out") +
                         "            Created: 2026-01-01T00:00:00+00:00\n");
  // Waits for at least one recorded request. Exactly one was made, carrying the configured API
  // key.
  auto requests = (*dashboard)->requests(1);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].header("X-API-Key"), testing::kApiKey);
}

// Every case answers success:false, yet the binary exits 0 and still lists its local row. Only
// stderr differs. With no agent id, a note explains that only local rows are shown. A 200 envelope
// failure prints a warning carrying the dashboard's error text. A 403 prints nothing and simply
// adds no rows.
TEST(ListTransfers, DashboardProblemsNeverFailTheListing) {
  struct Case {
    std::string name;
    std::optional<std::string> agent_id;
    int status;
    std::string err;
  };
  // Without -l, the dashboard query uses limit=20, as scripted below.
  const std::vector<Case> cases = {
      {"not registered", std::nullopt, 200,
       "Note: Agent not registered with dashboard. Only showing local transfers.\n"},
      {"envelope failure", "agent-1", 200,
       "Warning: Failed to fetch server transfers: Failed to list transfers: no\n"},
      {"rejected request gives no rows", "agent-1", 403, ""},
  };
  // One fake dashboard serves every case and is rescripted per case. Each case gets a fresh agent
  // home and database.
  auto dashboard = zyr::testing::FakeDashboard::start();
  ASSERT_TRUE(dashboard) << dashboard.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*dashboard)
                    ->script({json_answer("GET", "/api/agents/agent-1/transfers?limit=20",
                                          R"({"success":false,"error":"no"})", c.status)}));
    AgentBinary agent;
    write_agent_config(agent, testing::DashboardSettings{(*dashboard)->url(), testing::kApiKey, c.agent_id});
    auto db = open_agent_db(agent);
    insert_transfer(db, "l1", "completed", "2026-01-03T00:00:00+00:00");
    auto run = agent.run({"list-transfers"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.out.starts_with("Recent transfers (showing last 1):\n")) << run.out;
  }
}

// Before any row exists, the empty message and retry hint print. After seeding, only the
// dead_letter row is listed and the failed row is left out. This listing uses a 40-wide ID column
// and a 120-dash rule.
TEST(DeadLetters, ListsOnlyDeadLetterRows) {
  AgentBinary agent;
  write_agent_config(agent);
  const std::string hint = "Use 'zyr-agent-cli retry --transfer-id <id>' to retry a transfer.\n";
  auto empty = agent.run({"dead-letters"});
  EXPECT_EQ(empty.exit_status, 0);
  EXPECT_EQ(empty.out,
            "No dead letter transfers found.\n\nNote: Dead letter transfers are transfers that failed "
            "after max retries.\n" +
                hint);
  auto db = open_agent_db(agent);
  insert_transfer(db, kDead, "dead_letter", "2026-01-01T00:00:00+00:00", "3", "'gave up'");
  insert_transfer(db, kFailed, "failed", "2026-01-02T00:00:00+00:00");
  auto run = agent.run({"dead-letters"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out,
            "Dead Letter Transfers (1):\n" + pad("ID", 40) + " " + pad("Protocol", 20) + " " +
                pad("Source", 30) + " " + pad("Destination", 30) + "\n" + std::string(120, '-') + "\n" +
                pad(kDead, 40) + " " + pad("local", 20) + " " + pad("/in", 30) + " " + pad("/out", 30) +
                "\n            Transferred: 3 bytes\n            Created: 2026-01-01T00:00:00+00:00\n"
                "            Error: gave up\n\n" +
                hint);
}

// The steps share one database and run in order. The dead-letter step requeues kDead, so the step
// after it sees status queued. Stderr is matched by prefix only.
TEST(Retry, RequeuesOnlyDeadLetters) {
  AgentBinary agent;
  write_agent_config(agent);
  auto db = open_agent_db(agent);
  insert_transfer(db, kDead, "dead_letter", "2026-01-01T00:00:00+00:00", "3", "'gave up'");
  insert_transfer(db, kFailed, "failed", "2026-01-02T00:00:00+00:00");
  struct Step {
    std::string name;
    std::string id;
    int status;
    std::string out;
    std::string err;
  };
  // kDead in upper case still parses as a UUID, so "Retrying" is printed. The lookup compares the
  // stored lowercase text, so no row is found.
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // "abc" is rejected before the Retrying line, leaving stdout empty.
  const std::vector<Step> steps = {
      {"not a uuid", "abc", 1, "", "Error: \"Invalid transfer ID: "},
      {"upper case is a valid uuid but not the stored text", upper, 1, "Retrying transfer " + upper + "...\n",
       "Error: Transfer not found: " + upper + "\nError: \"Transfer not found\"\n"},
      {"failed transfer", kFailed, 1, "Retrying transfer " + kFailed + "...\n",
       "Error: Transfer is not in dead letter state (current status: failed)\nOnly dead letter transfers can "
       "be "
       "retried.\nError: \"Invalid transfer state\"\n"},
      {"dead letter", kDead, 0,
       "Retrying transfer " + kDead + "...\nTransfer " + kDead +
           " queued for retry.\nNote: The transfer will be executed on the next scheduled job run.\nTo run "
           "immediately, use: zyr-agent-cli jobs run-now --id <job-id>\n",
       ""},
      {"again: now queued", kDead, 1, "Retrying transfer " + kDead + "...\n",
       "Error: Transfer is not in dead letter state (current status: queued)\nOnly dead letter transfers can "
       "be "
       "retried.\nError: \"Invalid transfer state\"\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto run = agent.run({"retry", "-t", step.id});
    EXPECT_EQ(run.exit_status, step.status);
    EXPECT_EQ(run.out, step.out);
    EXPECT_TRUE(run.err.starts_with(step.err)) << run.err;
  }
  // The requeued row has status queued, retry_count 0, and NULL start, completion and error.
  // bytes_transferred keeps its 3.
  EXPECT_EQ(
      query_rows(db,
                 "SELECT status, retry_count, started_at, completed_at, error_message, bytes_transferred "
                 "FROM transfers WHERE id = '" +
                     kDead + "'"),
      (std::vector<std::vector<std::string>>{{"queued", "0", "NULL", "NULL", "NULL", "3"}}));
  // The failed row is untouched by the rejected retry: still failed, with retry_count 4.
  EXPECT_EQ(query_rows(db, "SELECT status, retry_count FROM transfers WHERE id = '" + kFailed + "'"),
            (std::vector<std::vector<std::string>>{{"failed", "4"}}));
}

}  // namespace
}  // namespace zyr::cli
