/*
 * Tests the Transaction guard on a database file in a temporary folder. A commit keeps its work
 * and leaves no transaction open. Dropping the guard without committing rolls the work back.
 * begin_immediate fails at once when another connection holds the write lock and the busy timeout
 * is zero. The fixture creates table t before each test, and rows() counts its rows through the
 * same connection.
 */
#include "db/transaction.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace zyr::db {
namespace {

class TransactionGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = connect(path());
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    connection_.emplace(std::move(*connected));
    ASSERT_TRUE(connection_->exec("CREATE TABLE t (v INTEGER)").has_value());
  }

  std::string path() const { return (dir_ / "t.db").string(); }

  std::int64_t rows() {
    auto statement = connection_->prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().has_value());
    // Returns -1 when the count cannot be read, a value no real count can take.
    return statement->read_i64(0).value_or(-1);
  }

  testing::TempDir dir_;
  // Kept optional because the connection can only be built in SetUp, after checks that may return
  // early.
  std::optional<Connection> connection_;
};

TEST_F(TransactionGuard, CommittedWorkStays) {
  auto transaction = Transaction::begin_immediate(*connection_);
  ASSERT_TRUE(transaction.has_value()) << transaction.error().message;
  ASSERT_TRUE(connection_->exec("INSERT INTO t VALUES (1)").has_value());
  ASSERT_TRUE(transaction->commit().has_value());
  EXPECT_EQ(rows(), 1);
  // Nothing is left open: a new transaction can begin.
  EXPECT_TRUE(Transaction::begin_immediate(*connection_).has_value());
}

TEST_F(TransactionGuard, DroppedWithoutCommitRollsBack) {
  {
    auto transaction = Transaction::begin_immediate(*connection_);
    ASSERT_TRUE(transaction.has_value());
    // The guard is moved and both objects leave scope together, and the insert is still undone.
    Transaction moved = std::move(*transaction);
    ASSERT_TRUE(connection_->exec("INSERT INTO t VALUES (1)").has_value());
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(Transaction::begin_immediate(*connection_).has_value());
}

TEST_F(TransactionGuard, BeginFailsWhileAnotherConnectionWrites) {
  auto other = connect(path());
  ASSERT_TRUE(other.has_value());
  auto held = Transaction::begin_immediate(*other);
  ASSERT_TRUE(held.has_value());
  // A zero busy timeout makes the locked begin fail immediately instead of waiting for the other
  // writer.
  ASSERT_TRUE(connection_->set_busy_timeout(std::chrono::milliseconds(0)).has_value());
  auto refused = Transaction::begin_immediate(*connection_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "database is locked");
}

}  // namespace
}  // namespace zyr::db
