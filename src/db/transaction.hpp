#pragma once
// A transaction on one connection, ended with ROLLBACK unless it was committed.
//
// Every transaction of the agent goes through this guard, so an early return
// or a failed step between BEGIN and COMMIT never leaves one open. The guard
// borrows its connection, which must outlive it, and is used from the
// connection's thread only.

#include <expected>
#include <string>

#include "db/sqlite.hpp"

namespace zyr::db {

class Transaction final {
 public:
  // BEGIN IMMEDIATE: takes the write lock at once (waiting up to the
  // connection's busy timeout), so no other connection can write between the
  // reads and the writes of this transaction. The error is SQLite's.
  [[nodiscard]] static std::expected<Transaction, Error> begin_immediate(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  // Rolls back unless committed.
  ~Transaction();

  // COMMIT. After a failed commit the transaction is still open and is rolled
  // back by the destructor.
  [[nodiscard]] std::expected<void, Error> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  static std::expected<Transaction, Error> begin_with(Connection& connection, const std::string& sql);

  Connection* connection_;  // null once committed or moved from
};

}  // namespace zyr::db
