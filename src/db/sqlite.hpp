#pragma once
// A thin RAII layer over the SQLite C API.
//
// Every failure is an `Error` value made by one translator (sqlite.cpp) from
// SQLite's result code and message. Column reads are strict: a read checks the
// value's storage class first and refuses a value of another class instead of
// letting SQLite convert it; NULL is a case of its own.
//
// Threading: a Connection and its Statements are used by one thread at a time
// (connections are opened without a per-connection mutex).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zyr::db {

// A failed database call.
struct Error {
  // SQLite's extended result code, for callers that branch on it;
  // SQLITE_MISMATCH for a column value that a typed read refused, SQLITE_NOMEM
  // when memory ran out on our side.
  int code = 0;
  // SQLite's own message for a failed call (for example "UNIQUE constraint
  // failed: jobs.id"), or a text naming the column's index and name for a
  // refused column value.
  std::string message;
  // The operating system's error number behind an I/O error (for a failed
  // flush the store's file layer's record of it, else SQLite's system errno),
  // 0 for every other error and where neither knows it.
  int os_errno = 0;

  // A flush of a file or its folder failed (EIO, ENOSPC ... on fdatasync).
  // At a commit, the log then holds the transaction's frames, which SQLite may
  // or may not read as committed later (the next process that opens the store
  // recovers them from the log; a crash may lose them): the commit is neither
  // known to be made nor known to be undone.
  bool is_failed_flush() const;

  // The text callers print: `message` as it stands.
  std::string display() const { return message; }
};

// The storage class of one column value of the current row.
enum class ValueType { Integer, Real, Text, Blob, Null };

// "INTEGER", "REAL", "TEXT", "BLOB", "NULL".
std::string_view value_type_name(ValueType type);

// What one step of a statement produced.
enum class StepResult { Row, Done };

// A prepared statement. Must not outlive the Connection that prepared it.
class Statement final {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). Texts are copied by SQLite.
  [[nodiscard]] std::expected<void, Error> bind_text(int index, std::string_view value);
  [[nodiscard]] std::expected<void, Error> bind_text(int index, const std::string& value) {
    return bind_text(index, std::string_view(value));
  }
  [[nodiscard]] std::expected<void, Error> bind_int64(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, Error> bind_null(int index);
  // An absent value binds NULL.
  [[nodiscard]] std::expected<void, Error> bind_text(int index, const std::optional<std::string>& value);
  [[nodiscard]] std::expected<void, Error> bind_int64(int index, std::optional<std::int64_t> value);

  // Runs the statement to its next row, or to its end.
  [[nodiscard]] std::expected<StepResult, Error> step();
  // Steps until the end, skipping any rows (for INSERT, UPDATE, DELETE ...).
  [[nodiscard]] std::expected<void, Error> run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  // Column accessors apply to the current row, after step() gave Row.
  // Columns are numbered from 0.
  int column_count() const;
  // SQLite's text, valid while the statement lives.
  std::string_view column_name(int index) const;
  ValueType column_type(int index) const;

  // TEXT only; NULL and every other class are errors.
  [[nodiscard]] std::expected<std::string, Error> read_text(int index) const;
  // TEXT, or NULL as absent; every other class is an error.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> read_optional_text(int index) const;
  // read_text and read_optional_text without the copy: SQLite's bytes, valid
  // until the next step, reset or read of the same column, for a caller that
  // copies them into storage of its own.
  [[nodiscard]] std::expected<std::string_view, Error> read_text_view(int index) const;
  [[nodiscard]] std::expected<std::optional<std::string_view>, Error> read_optional_text_view(
      int index) const;
  // INTEGER only; NULL and every other class are errors.
  [[nodiscard]] std::expected<std::int64_t, Error> read_i64(int index) const;
  // INTEGER within the type's range; outside it is an error.
  [[nodiscard]] std::expected<std::int32_t, Error> read_i32(int index) const;
  [[nodiscard]] std::expected<std::uint32_t, Error> read_u32(int index) const;
  [[nodiscard]] std::expected<std::uint16_t, Error> read_u16(int index) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}

  [[nodiscard]] std::expected<std::int64_t, Error> read_in_range(int index, std::int64_t low,
                                                                 std::int64_t high) const;
  Error type_error(int index, std::string_view expected) const;
  Error range_error(int index, std::int64_t value, std::int64_t low, std::int64_t high) const;
  Error last_error(int rc) const;

  sqlite3_stmt* handle_ = nullptr;
};

// An open database connection, closed on destruction.
class Connection final {
 public:
  // Opens `filename` with sqlite3_open_v2 `flags` (SQLITE_OPEN_*) through the
  // registered file layer named `vfs` (null: SQLite's default) and turns on
  // extended result codes. The error carries SQLite's text for the failure.
  [[nodiscard]] static std::expected<Connection, Error> open(const std::string& filename, int flags,
                                                             const char* vfs = nullptr);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // How long a statement waits for a lock held by another connection before
  // it fails with SQLite's busy error.
  [[nodiscard]] std::expected<void, Error> set_busy_timeout(std::chrono::milliseconds timeout);

  // Turns on enforcement of foreign keys for this connection (off by default
  // in SQLite builds that keep the old behaviour). Touches no file.
  [[nodiscard]] std::expected<void, Error> enable_foreign_keys();

  // The last connection to a file in write-ahead-log mode no longer copies
  // the log into the file and removes it when it closes: the log stays for
  // the next connection, and closing costs no flush. Touches no file.
  [[nodiscard]] std::expected<void, Error> disable_checkpoint_on_close();

  // Runs one or more SQL statements without parameters, ignoring their rows.
  [[nodiscard]] std::expected<void, Error> exec(const std::string& sql);

  // Compiles the first statement of `sql`. Text without a statement is an error.
  [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);

  // SQLite's message for the most recent failed call on this connection.
  std::string last_error_message() const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // For the rare call this layer does not offer; the connection keeps ownership.
  sqlite3* native_handle() const { return handle_; }

 private:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Error last_error(int rc) const;

  sqlite3* handle_ = nullptr;
};

// The error for memory that ran out on our side (std::bad_alloc caught at an
// edge); building it allocates nothing.
Error out_of_memory_error() noexcept;

// The one translation of a SQLite result into our error: the extended code of
// `db` (or `rc` when there is no handle) and SQLite's message for it.
Error error_from_sqlite(sqlite3* db, int rc);

}  // namespace zyr::db
