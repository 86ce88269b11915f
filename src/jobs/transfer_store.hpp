#pragma once
// The SQL of the transfers table behind the listings (list-transfers,
// dead-letters) and retry.
//
// Every operation borrows an open, migrated connection for the length of the
// call, from the calling thread only; it prepares its statement, runs it to the
// end and releases it before returning. Nothing is logged and nothing is
// retried. A failure is a text: SQLite's message, alone or behind the prefix
// each operation names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "json/value.hpp"

namespace zyr::jobs {

// A JSON object with the keys id, source, destination, protocol, status,
// bytesTransferred, createdAt, completedAt and errorMessage, in this order.
// The rows read here have all nine: five texts, an integer or null, a text,
// two texts or nulls.
using TransferSummary = json::Value;

// The newest `limit` rows by created_at (compared as text), newest first; a
// limit beyond the signed 64-bit range takes every row. A NULL in a required
// text column, or a value of another storage class, fails the whole list.
// Errors: SQLite's message alone when the query cannot be prepared or bound;
// "Failed to get local transfers: {}" for a failed step or an unreadable row.
[[nodiscard]] std::expected<std::vector<TransferSummary>, std::string> list_transfers(
    db::Connection& connection, std::uint64_t limit);

// Every row whose status is "dead_letter", newest created_at first, read as by
// list_transfers. Errors: SQLite's message alone when the query cannot be
// prepared; "Failed to get dead letter transfers: {}" for a failed step or an
// unreadable row.
[[nodiscard]] std::expected<std::vector<TransferSummary>, std::string> list_dead_letter_transfers(
    db::Connection& connection);

// The status of the row whose id is `id`. Absent when no row has it, and also
// when the look-up fails in any other way or the row's id, source,
// destination, protocol or status is not text. Error: SQLite's message alone,
// only when the query cannot be prepared.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_transfer_status(
    db::Connection& connection, std::string_view id);

// Makes the row a fresh "queued" one: retry_count 0, no started_at,
// completed_at or error_message. An id without a row succeeds; no queue or
// task is told. Error: "Failed to update transfer: {}"; when the commit could
// not be flushed to disk (the next process may find the row queued), "Failed
// to update transfer: its new state could not be flushed to disk ({the
// operating system's text}); the transfer may be queued for retry:
// `dead-letters` shows whether".
[[nodiscard]] std::expected<void, std::string> requeue_transfer(db::Connection& connection,
                                                                std::string_view id);

}  // namespace zyr::jobs
