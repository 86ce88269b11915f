/*
 * Runs the SQL behind the transfer listings, the status look-up and the requeue of a transfer over
 * a borrowed db::Connection, and turns rows into JSON objects. Each listing prepares a SELECT of
 * kTransferColumns and hands the statement to collect, which steps it to the end and converts each
 * row through summary_from_row. A step or row failure gets a prefix naming the operation, while a
 * prepare or bind failure is SQLite's text alone. get_transfer_status reads only the five text
 * columns through retry_row_to_json and turns every failure after prepare into an absent status.
 * requeue_transfer runs one UPDATE through requeue and words its failure with
 * db::write_failure_text.
 */
#include "jobs/transfer_store.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "db/write_failure.hpp"

namespace zyr::jobs {
namespace {

// The listings' SELECT list, in the order the row readers expect.
constexpr std::string_view kTransferColumns =
    "id, source, destination, protocol, status, bytes_transferred, created_at, completed_at, error_message";

// JSON keys of the first five columns. Index i here is also the column index read for that key, so
// this order must match the start of kTransferColumns and the status SELECT.
constexpr std::array<std::string_view, 5> kTextKeys = {"id", "source", "destination", "protocol", "status"};

// Maps a nullable column to JSON: an absent text becomes null, and a present one, even an empty
// one, becomes a string.
json::Value optional_text_value(std::optional<std::string> text) {
  if (!text) return json::Value();
  return json::Value(std::move(*text));
}

// The common reader of the nine listing columns.
std::expected<TransferSummary, db::Error> summary_from_row(const db::Statement& row) {
  json::Object object;
  const auto add = [&object](std::string_view key, json::Value value) {
    object.push_back(json::Member{std::string(key), std::move(value)});
  };
  // Columns 0 to 4 must be non-null text. The first unreadable one ends the row with its error,
  // and the partly built object is dropped.
  for (int i = 0; i < static_cast<int>(kTextKeys.size()); ++i) {
    auto text = row.read_text(i);
    if (!text) return std::unexpected(std::move(text.error()));
    add(kTextKeys[static_cast<std::size_t>(i)], json::Value(std::move(*text)));
  }
  // bytes_transferred may be NULL. Its storage class is checked first, so a NULL becomes JSON null
  // instead of reaching read_i64.
  if (row.column_type(5) == db::ValueType::Null) {
    add("bytesTransferred", json::Value());
  } else {
    auto bytes = row.read_i64(5);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    add("bytesTransferred", json::Value(json::Number::from_i64(*bytes)));
  }
  // created_at is required text and is kept exactly as stored, which is also the order
  // list_transfers sorts by.
  auto created = row.read_text(6);
  if (!created) return std::unexpected(std::move(created.error()));
  add("createdAt", json::Value(std::move(*created)));
  // completed_at and error_message are nullable: NULL gives JSON null through optional_text_value.
  auto completed = row.read_optional_text(7);
  if (!completed) return std::unexpected(std::move(completed.error()));
  add("completedAt", optional_text_value(std::move(*completed)));
  auto error = row.read_optional_text(8);
  if (!error) return std::unexpected(std::move(error.error()));
  add("errorMessage", optional_text_value(std::move(*error)));
  // Members were pushed in column order, so the keys run from id to errorMessage as
  // TransferSummary documents.
  return json::Value(std::move(object));
}

// Both listings select kTransferColumns, so both read rows through the same nine-column reader.
std::expected<TransferSummary, db::Error> list_transfer_row_to_json(const db::Statement& row) {
  return summary_from_row(row);
}

std::expected<TransferSummary, db::Error> dead_letter_row_to_json(const db::Statement& row) {
  return summary_from_row(row);
}

// The five text columns id, source, destination, protocol, status.
std::expected<json::Value, db::Error> retry_row_to_json(const db::Statement& row) {
  json::Object object;
  // Reads columns 0 to 4 in kTextKeys order, and a NULL or non-text column fails the row.
  // get_transfer_status uses it because its SELECT lists exactly these five columns.
  for (int i = 0; i < static_cast<int>(kTextKeys.size()); ++i) {
    auto text = row.read_text(i);
    if (!text) return std::unexpected(std::move(text.error()));
    object.push_back(
        json::Member{std::string(kTextKeys[static_cast<std::size_t>(i)]), json::Value(std::move(*text))});
  }
  return json::Value(std::move(object));
}

// Steps `statement` to its end, reading each row with `read`; the first
// failure, of a step or a row, becomes "<what failed>: <cause>".
template <typename ReadRow>
std::expected<std::vector<TransferSummary>, std::string> collect(db::Statement& statement,
                                                                 std::string_view what_failed, ReadRow read) {
  std::vector<TransferSummary> rows;
  for (;;) {
    // Each step moves the cursor. Done ends the loop, and any other success means a row is current
    // and is read. Example: two rows give Row, Row, Done and a vector of two, while a failure on
    // the second row discards the first.
    auto step = statement.step();
    if (!step) return std::unexpected(fmt::format("{}: {}", what_failed, step.error().display()));
    if (*step == db::StepResult::Done) break;
    auto row = read(statement);
    if (!row) return std::unexpected(fmt::format("{}: {}", what_failed, row.error().display()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// ?1 "queued", ?2 the id; the number of changed rows is not looked at.
std::expected<void, db::Error> requeue(db::Connection& connection, std::string_view id) {
  // The status text is bound as ?1 rather than written into the SQL, and every column the listings
  // show as progress is reset.
  auto update = connection.prepare(
      "UPDATE transfers SET status = ?1, retry_count = 0, started_at = NULL, completed_at = NULL, "
      "error_message = NULL WHERE id = ?2");
  if (!update) return std::unexpected(std::move(update.error()));
  // A bind failure is returned as is, before the UPDATE runs.
  if (auto bound = update->bind_text(1, std::string_view("queued")); !bound) return bound;
  if (auto bound = update->bind_text(2, id); !bound) return bound;
  // Runs the UPDATE once. An id that matches no row still succeeds.
  return update->run();
}

}  // namespace

std::expected<std::vector<TransferSummary>, std::string> list_transfers(db::Connection& connection,
                                                                        std::uint64_t limit) {
  // Newest first, with created_at compared as stored text.
  auto statement = connection.prepare(
      fmt::format("SELECT {} FROM transfers ORDER BY created_at DESC LIMIT ?1", kTransferColumns));
  if (!statement) return std::unexpected(statement.error().display());
  // SQLite takes a signed limit; a larger one means "all rows" just the same.
  const auto bound_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Example: a limit of 2^64-1 is clamped to 2^63-1 before binding, and a limit of 0 binds 0 and
  // yields an empty list.
  if (auto bound = statement->bind_int64(1, bound_limit); !bound)
    return std::unexpected(bound.error().display());
  // Only step and row failures carry this prefix; the prepare and bind failures above return
  // SQLite's text alone.
  return collect(*statement, "Failed to get local transfers", list_transfer_row_to_json);
}

std::expected<std::vector<TransferSummary>, std::string> list_dead_letter_transfers(
    db::Connection& connection) {
  // The status filter is a literal in the SQL, so nothing is bound.
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM transfers WHERE status = 'dead_letter' ORDER BY created_at DESC", kTransferColumns));
  if (!statement) return std::unexpected(statement.error().display());
  return collect(*statement, "Failed to get dead letter transfers", dead_letter_row_to_json);
}

std::expected<std::optional<std::string>, std::string> get_transfer_status(db::Connection& connection,
                                                                           std::string_view id) {
  auto statement =
      connection.prepare("SELECT id, source, destination, protocol, status FROM transfers WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error().display());
  // From the bind on, every failure and a missing row give an absent status rather than an error;
  // only the prepare failure above is reported.
  if (!statement->bind_text(1, id)) return std::nullopt;
  auto step = statement->step();
  // Only the first matching row is stepped to. Done and a failed step both give nullopt.
  if (!step || *step != db::StepResult::Row) return std::nullopt;
  // All five columns must be text, even though only status is returned.
  auto row = retry_row_to_json(*statement);
  if (!row) return std::nullopt;
  // Present and a text: the row reader has read it as one.
  return *row->find("status")->as_string();
}

std::expected<void, std::string> requeue_transfer(db::Connection& connection, std::string_view id) {
  // The two phrases are passed to db::write_failure_text, which the header shows using them when
  // the commit could not be flushed to disk. Other failures get just the prefix and SQLite's text.
  if (auto ran = requeue(connection, id); !ran)
    return std::unexpected(db::write_failure_text(
        "Failed to update transfer", ran.error(),
        {"its new state", "the transfer may be queued for retry: `dead-letters` shows whether"}));
  return {};
}

}  // namespace zyr::jobs
