/*
 * Tests the transfer store's listing, status lookup and requeue functions against a SQLite
 * database in a temporary directory. The fixture opens a database whose transfers table exists,
 * lets tests seed rows with raw SQL, and renders each summary as JSON text so whole rows can be
 * compared as strings. The last test uses a bare connection with no schema to pin down which
 * failures carry a prefix and which pass the SQLite message through unchanged.
 */
#include "jobs/transfer_store.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "json/writer.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"

namespace zyr::jobs {
namespace {

class TransferStore : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, so connection() is only reached after the emplace
  // below has filled connection_.
  void SetUp() override {
    auto opened = zyr::testing::open_database_at(dir_ / "agent.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    connection_.emplace(std::move(*opened));
  }

  db::Connection& connection() { return *connection_; }

  void exec(const std::string& sql) {
    auto done = connection().exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  // Only id, status and created_at vary. Every seeded row has bytes 7, completed_at 'c', error
  // 'boom' and retry_count 4. The arguments are spliced into the SQL text, so they must not
  // contain single quotes.
  void insert(const std::string& id, const std::string& status, const std::string& created_at) {
    exec(
        "INSERT INTO transfers (id, source, destination, protocol, status, bytes_transferred, created_at, "
        "started_at, completed_at, error_message, retry_count) VALUES ('" +
        id + "', '/in', '/out', 'local', '" + status + "', 7, '" + created_at + "', 's', 'c', 'boom', 4)");
  }

  // The rendered summaries hold no startedAt or retryCount keys, as the expected strings below
  // show, so the 's' and 4 written by insert never appear.
  static std::vector<std::string> texts(const std::vector<TransferSummary>& rows) {
    std::vector<std::string> out;
    for (const TransferSummary& row : rows) out.push_back(json::to_text(row));
    return out;
  }

  testing::TempDir dir_;
  std::optional<db::Connection> connection_;
};

// Dates order the rows b (03) > c (02) > a (01), so a limit of 2 keeps b then c. The maximum
// uint64 limit must not overflow or truncate, and it returns all 3 rows.
TEST_F(TransferStore, ListIsNewestFirstUpToTheLimit) {
  insert("a", "completed", "2026-01-01");
  insert("b", "failed", "2026-03-01");
  insert("c", "queued", "2026-02-01");
  auto two = list_transfers(connection(), 2);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(
      texts(*two),
      (std::vector<std::string>{
          R"({"id":"b","source":"/in","destination":"/out","protocol":"local","status":"failed",)"
          R"("bytesTransferred":7,"createdAt":"2026-03-01","completedAt":"c","errorMessage":"boom"})",
          R"({"id":"c","source":"/in","destination":"/out","protocol":"local","status":"queued",)"
          R"("bytesTransferred":7,"createdAt":"2026-02-01","completedAt":"c","errorMessage":"boom"})"}));
  auto all = list_transfers(connection(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->size(), 3u);
}

// Columns left out of the INSERT come back as JSON null rather than as 0 or an empty string.
TEST_F(TransferStore, NullableColumnsReadAsNull) {
  exec(
      "INSERT INTO transfers (id, source, destination, protocol, status, created_at) "
      "VALUES ('n', '/in', '/out', 'sftp', 'dead_letter', 't')");
  auto rows = list_dead_letter_transfers(connection());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(texts(*rows),
            (std::vector<std::string>{
                R"({"id":"n","source":"/in","destination":"/out","protocol":"sftp","status":"dead_letter",)"
                R"("bytesTransferred":null,"createdAt":"t","completedAt":null,"errorMessage":null})"}));
}

// b is excluded by its state. The two dead letters still come newest first: c (02) before a (01).
TEST_F(TransferStore, DeadLettersAreTheRowsInThatState) {
  insert("a", "dead_letter", "2026-01-01");
  insert("b", "failed", "2026-03-01");
  insert("c", "dead_letter", "2026-02-01");
  auto rows = list_dead_letter_transfers(connection());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].find("id")->as_string(), "c");
  EXPECT_EQ(*(*rows)[1].find("id")->as_string(), "a");
}

TEST_F(TransferStore, AnUnreadableRowFailsTheListing) {
  insert("a", "dead_letter", "2026-01-01");
  // Text in the numeric column makes the row unreadable. Each listing then fails with its own
  // prefix instead of skipping the row.
  exec("UPDATE transfers SET bytes_transferred = 'many'");
  auto listed = list_transfers(connection(), 10);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().starts_with("Failed to get local transfers: ")) << listed.error();
  auto dead = list_dead_letter_transfers(connection());
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(dead.error().starts_with("Failed to get dead letter transfers: ")) << dead.error();
}

TEST_F(TransferStore, StatusIsAbsentForAnUnknownOrUnreadableRow) {
  insert("a", "dead_letter", "2026-01-01");
  insert("b", "failed", "2026-01-01");
  // Storing a blob in source makes row b unreadable.
  exec("UPDATE transfers SET source = x'41' WHERE id = 'b'");
  // value() would throw on an error. Both the unknown id z and the unreadable row b give an empty
  // optional, not a failure.
  EXPECT_EQ(get_transfer_status(connection(), "a").value(), std::optional<std::string>("dead_letter"));
  EXPECT_EQ(get_transfer_status(connection(), "b").value(), std::nullopt);
  EXPECT_EQ(get_transfer_status(connection(), "z").value(), std::nullopt);
}

TEST_F(TransferStore, RequeueMakesTheRowAFreshQueuedOne) {
  insert("a", "dead_letter", "2026-01-01");
  ASSERT_TRUE(requeue_transfer(connection(), "a").has_value());
  // Requeueing an id with no row is not an error.
  ASSERT_TRUE(requeue_transfer(connection(), "unknown").has_value());
  auto statement = connection().prepare(
      "SELECT status, retry_count, started_at IS NULL, completed_at IS NULL, error_message IS NULL "
      "FROM transfers");
  ASSERT_TRUE(statement.has_value());
  ASSERT_EQ(statement->step().value(), db::StepResult::Row);
  EXPECT_EQ(statement->read_text(0).value(), "queued");
  // Column 1 (retry_count) must be reset to 0. Columns 2–4 are the IS NULL checks, which must be
  // 1.
  for (int column = 1; column < 5; ++column)
    EXPECT_EQ(statement->read_i64(column).value(), column == 1 ? 0 : 1) << column;
}

TEST(TransferStoreWithoutSchema, FailuresAreSqlitesMessage) {
  testing::TempDir dir;
  auto connected = db::connect((dir / "bare.db").string());
  ASSERT_TRUE(connected.has_value());
  db::Connection& connection = *connected;
  // Without the table, the read functions return the bare SQLite message. Only requeue adds a
  // prefix.
  EXPECT_EQ(list_transfers(connection, 1).error(), "no such table: transfers");
  EXPECT_EQ(list_dead_letter_transfers(connection).error(), "no such table: transfers");
  EXPECT_EQ(get_transfer_status(connection, "a").error(), "no such table: transfers");
  EXPECT_EQ(requeue_transfer(connection, "a").error(), "Failed to update transfer: no such table: transfers");
}

}  // namespace
}  // namespace zyr::jobs
