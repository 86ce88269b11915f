/*
 * Wraps the SQLite C API. Every failing call becomes an Error through error_from_sqlite, which
 * reads the connection's extended code and message, or only the bare result code when there is no
 * handle, and adds an operating-system error number for I/O failures. Statement owns one
 * sqlite3_stmt and finalizes it on destruction or move-assignment. Connection owns one sqlite3
 * handle and closes it with close_v2. Typed reads check the column's storage class first, and the
 * narrower integer reads go through an inclusive range check before a cast. Error texts that
 * allocate are built inside or_out_of_memory, with out_of_memory_error as the fallback.
 */
#include "db/sqlite.hpp"

#include <climits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/store_vfs.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::db {
namespace {

// Maps SQLite's fundamental type codes to ValueType. Any code other than the four listed falls to
// Null, which covers SQLITE_NULL.
ValueType value_type_of(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return ValueType::Integer;
    case SQLITE_FLOAT:
      return ValueType::Real;
    case SQLITE_TEXT:
      return ValueType::Text;
    case SQLITE_BLOB:
      return ValueType::Blob;
    default:
      return ValueType::Null;
  }
}

// A value already checked to lie in T's range.
template <typename T>
std::expected<T, Error> narrowed(std::expected<std::int64_t, Error> value) {
  // A type or range error passes through unchanged. Only a value that read_in_range accepted is
  // cast, so the cast cannot wrap: read_u16 on 70000 fails with a range error before it gets here.
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<T>(*value);
}

}  // namespace

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Integer:
      return "INTEGER";
    case ValueType::Real:
      return "REAL";
    case ValueType::Text:
      return "TEXT";
    case ValueType::Blob:
      return "BLOB";
    case ValueType::Null:
      return "NULL";
  }
  // Reached only for a value outside the enumerators; it keeps every path returning a name.
  return "NULL";
}

// Short enough for the string's inline buffer: building it allocates nothing.
Error out_of_memory_error() noexcept {
  return Error{SQLITE_NOMEM, "out of memory"};
}

// With a handle, the connection's extended code replaces rc. The fsync test comes first because
// those codes are I/O errors too, and their errno comes from the store's file layer. Any other
// code whose low byte is SQLITE_IOERR (for example SQLITE_IOERR_READ) takes SQLite's system errno.
Error error_from_sqlite(sqlite3* db, int rc) {
  return or_out_of_memory(
      [&]() -> Error {
        if (db == nullptr) return Error{rc, sqlite3_errstr(rc)};
        Error error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
        if (error.is_failed_flush())
          error.os_errno = last_failed_flush_errno();
        else if ((error.code & 0xff) == SQLITE_IOERR)
          error.os_errno = sqlite3_system_errno(db);
        return error;
      },
      out_of_memory_error);
}

// Only these two extended codes count; every other I/O error is not a failed flush.
bool Error::is_failed_flush() const {
  return code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_DIR_FSYNC;
}

// ---- Statement ----------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// The self-assignment check keeps the handle from being finalized and then taken back. The old
// statement is finalized before the other's handle is taken, and finalizing a null handle does
// nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// A moved-from statement holds null, which sqlite3_finalize ignores.
Statement::~Statement() {
  sqlite3_finalize(handle_);
}

// The connection is reached through the statement, so the code and message are the connection's
// latest.
Error Statement::last_error(int rc) const {
  return error_from_sqlite(sqlite3_db_handle(handle_), rc);
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  // The 64-bit variant takes the size without narrowing it to int.
  const int rc =
      sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(handle_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, Error> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(handle_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, Error> Statement::bind_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

std::expected<void, Error> Statement::bind_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

std::expected<StepResult, Error> Statement::step() {
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  // Every code other than ROW and DONE is an error, including the busy error once the busy timeout
  // has run out.
  return std::unexpected(last_error(rc));
}

std::expected<void, Error> Statement::run() {
  // Rows are discarded; the first failing step ends the loop with its error.
  for (;;) {
    auto stepped = step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (*stepped == StepResult::Done) return {};
  }
}

void Statement::reset() {
  // The code sqlite3_reset returns repeats the last step's failure, which that
  // step has reported already.
  (void)sqlite3_reset(handle_);
}

int Statement::column_count() const {
  return sqlite3_column_count(handle_);
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(handle_, index);
  // SQLite returns null when it cannot allocate the name, so "?" stands in for it in messages.
  return name != nullptr ? std::string_view(name) : std::string_view("?");
}

ValueType Statement::column_type(int index) const {
  return value_type_of(sqlite3_column_type(handle_, index));
}

// Both texts name the column's index and name, as the callers' messages need.
Error Statement::type_error(int index, std::string_view expected) const {
  return or_out_of_memory(
      [&]() -> Error {
        // Example text: "column 2 (status): expected INTEGER, found TEXT".
        return Error{SQLITE_MISMATCH,
                     fmt::format("column {} ({}): expected {}, found {}", index, column_name(index), expected,
                                 value_type_name(column_type(index)))};
      },
      out_of_memory_error);
}

Error Statement::range_error(int index, std::int64_t value, std::int64_t low, std::int64_t high) const {
  return or_out_of_memory(
      [&]() -> Error {
        return Error{SQLITE_MISMATCH, fmt::format("column {} ({}): integer {} is outside {} to {}", index,
                                                  column_name(index), value, low, high)};
      },
      out_of_memory_error);
}

std::expected<std::string_view, Error> Statement::read_text_view(int index) const {
  // The class is checked before sqlite3_column_text so SQLite never converts a non-TEXT value. The
  // pointer is fetched before the size so the byte count matches the returned text.
  if (column_type(index) != ValueType::Text) return std::unexpected(type_error(index, "TEXT"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, index));
  const int size = sqlite3_column_bytes(handle_, index);
  if (bytes == nullptr) {
    // A TEXT value without bytes is either empty or the copy ran out of memory.
    if (sqlite3_errcode(sqlite3_db_handle(handle_)) == SQLITE_NOMEM)
      return std::unexpected(out_of_memory_error());
    return std::string_view();
  }
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

std::expected<std::optional<std::string_view>, Error> Statement::read_optional_text_view(int index) const {
  // NULL is answered here because read_text_view refuses it as a type error.
  if (column_type(index) == ValueType::Null) return std::optional<std::string_view>();
  auto text = read_text_view(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string_view>(*text);
}

std::expected<std::string, Error> Statement::read_text(int index) const {
  auto text = read_text_view(index);
  if (!text) return std::unexpected(std::move(text.error()));
  // The copy runs under or_out_of_memory, so a failed allocation becomes out_of_memory_error
  // instead of escaping.
  return or_out_of_memory([&]() -> std::expected<std::string, Error> { return std::string(*text); },
                          [] { return std::unexpected(out_of_memory_error()); });
}

std::expected<std::optional<std::string>, Error> Statement::read_optional_text(int index) const {
  if (column_type(index) == ValueType::Null) return std::optional<std::string>();
  auto text = read_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::int64_t, Error> Statement::read_i64(int index) const {
  if (column_type(index) != ValueType::Integer) return std::unexpected(type_error(index, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(handle_, index));
}

std::expected<std::int64_t, Error> Statement::read_in_range(int index, std::int64_t low,
                                                            std::int64_t high) const {
  auto value = read_i64(index);
  if (!value) return value;
  // Both bounds are inclusive. For read_u16, 65535 passes and 65536 fails; for read_u32, -1 fails
  // against the low bound of 0.
  if (*value < low || *value > high) {
    return std::unexpected(range_error(index, *value, low, high));
  }
  return value;
}

std::expected<std::int32_t, Error> Statement::read_i32(int index) const {
  return narrowed<std::int32_t>(read_in_range(index, INT32_MIN, INT32_MAX));
}

std::expected<std::uint32_t, Error> Statement::read_u32(int index) const {
  return narrowed<std::uint32_t>(read_in_range(index, 0, UINT32_MAX));
}

std::expected<std::uint16_t, Error> Statement::read_u16(int index) const {
  return narrowed<std::uint16_t>(read_in_range(index, 0, UINT16_MAX));
}

// ---- Connection ---------------------------------------------------------------

std::expected<Connection, Error> Connection::open(const std::string& filename, int flags, const char* vfs) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &handle, flags, vfs);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even on failure; it holds the message
    // and must be closed all the same.
    Error error = error_from_sqlite(handle, rc);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  // Turned on straight after open so later errors carry the extended codes that is_failed_flush
  // compares with. Without it, a failed fsync would report plain SQLITE_IOERR.
  sqlite3_extended_result_codes(handle, 1);
  return Connection(handle);
}

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Same order as Statement's move: the old handle is closed first. close_v2 on null does
    // nothing.
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// close_v2 defers the close while statements of this connection are alive, so
// a statement left over by a caller cannot leave a dangling handle behind.
Connection::~Connection() {
  sqlite3_close_v2(handle_);
}

Error Connection::last_error(int rc) const {
  return error_from_sqlite(handle_, rc);
}

std::expected<void, Error> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // sqlite3_busy_timeout takes an int, so longer durations are clamped to INT_MAX milliseconds
  // instead of wrapping.
  const auto ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  const int rc = sqlite3_busy_timeout(handle_, ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, Error> Connection::enable_foreign_keys() {
  int enabled = 0;
  // SQLite writes the setting's resulting state into enabled. The call can succeed while leaving
  // enforcement off, so that state is checked as well.
  const int rc = sqlite3_db_config(handle_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (enabled != 1) return std::unexpected(Error{SQLITE_MISUSE, "foreign keys cannot be enabled"});
  return {};
}

std::expected<void, Error> Connection::disable_checkpoint_on_close() {
  int disabled = 0;
  // Only the call's result code is checked; the reported state in disabled is not inspected.
  const int rc = sqlite3_db_config(handle_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &disabled);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, Error> Connection::exec(const std::string& sql) {
  // Runs each statement in the text in turn and stops at the first failure. With no callback, rows
  // are dropped.
  const int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes an int length, so longer text is refused as too big rather than
  // truncated.
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(Error{SQLITE_TOOBIG, "string or blob too big"});
  sqlite3_stmt* handle = nullptr;
  // The tail pointer is null, so any statements after the first are silently ignored.
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &handle, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // Text holding only whitespace or comments compiles with SQLITE_OK but no statement, which would
  // otherwise produce a Statement with a null handle.
  if (handle == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "no SQL statement in the text"});
  return Statement(handle);
}

std::string Connection::last_error_message() const {
  const char* message = sqlite3_errmsg(handle_);
  return message != nullptr ? std::string(message) : std::string();
}

std::int64_t Connection::changes() const {
  return static_cast<std::int64_t>(sqlite3_changes64(handle_));
}

}  // namespace zyr::db
