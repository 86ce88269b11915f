/*
 * Runs BEGIN, COMMIT and ROLLBACK as SQL through the borrowed connection's exec; the guard's only
 * state is the connection pointer, which a successful commit or a move clears, and the destructor
 * rolls back whenever it is still set.
 */
#include "db/transaction.hpp"

#include <string>
#include <utility>

namespace zyr::db {

std::expected<Transaction, Error> Transaction::begin_with(Connection& connection, const std::string& sql) {
  auto begun = connection.exec(sql);
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(connection);
}

std::expected<Transaction, Error> Transaction::begin_immediate(Connection& connection) {
  return begin_with(connection, "BEGIN IMMEDIATE");
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A failed rollback leaves nothing to undo: SQLite has rolled back already.
  if (connection_ != nullptr) (void)connection_->exec("ROLLBACK");
}

std::expected<void, Error> Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  // Cleared only on success, so a failed COMMIT keeps the pointer and the destructor issues the
  // ROLLBACK.
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace zyr::db
