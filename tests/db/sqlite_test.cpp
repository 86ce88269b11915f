/*
 * Exercises the Connection and Statement wrappers over SQLite against in-memory databases:
 * opening, preparing and stepping, strict typed column reads, binding and resetting, moves, and
 * errors that carry SQLite's own message and code. open_memory and first_row set up each test, so
 * most tests start from a statement already on its first row. The read test is table-driven: every
 * typed read is wrapped in a Reader that renders its value as text. This lets one ReadCase list
 * hold the expected value or the expected error message for reads of every type.
 */
#include "db/sqlite.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.hpp"

namespace zyr::db {
namespace {

// Read-write, create if absent, and no per-connection mutex, so each connection here must be used
// from only one thread at a time.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// A ":memory:" database is private to this connection and disappears with it. EXPECT rather than
// ASSERT is used because ASSERT cannot return from a function with a value. The streamed message
// is evaluated only when the check fails, so error() is read only after a failed open.
Connection open_memory() {
  auto connection = Connection::open(":memory:", kFlags);
  EXPECT_TRUE(connection.has_value()) << connection.error().message;
  return std::move(*connection);
}

// Prepares `sql` and steps to its first row.
Statement first_row(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql << ": " << statement.error().message;
  auto stepped = statement->step();
  // A query with no rows steps to Done and fails this check. The statement comes back positioned
  // on the row, so column reads apply to it.
  EXPECT_TRUE(stepped.has_value() && *stepped == StepResult::Row) << sql;
  return std::move(*statement);
}

// Every typed read, with its value rendered as text so one table covers all.
using Reader = std::function<std::expected<std::string, Error>(const Statement&)>;

// Passes an error through untouched and turns any value into a string. Optional text uses a marker
// for the absent case, so it cannot be confused with an empty string.
template <typename T>
std::expected<std::string, Error> render(std::expected<T, Error> value) {
  if (!value) return std::unexpected(value.error());
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value->has_value() ? **value : std::string("<absent>");
  } else {
    // Integer reads go through fmt, so the int64 minimum renders as "-9223372036854775808",
    // matching the table entry.
    return fmt::format("{}", *value);
  }
}

// Every reader looks at column 0, the only column each table query selects.
const Reader kText = [](const Statement& s) { return render(s.read_text(0)); };
const Reader kOptionalText = [](const Statement& s) { return render(s.read_optional_text(0)); };
const Reader kI64 = [](const Statement& s) { return render(s.read_i64(0)); };
const Reader kI32 = [](const Statement& s) { return render(s.read_i32(0)); };
const Reader kU32 = [](const Statement& s) { return render(s.read_u32(0)); };
const Reader kU16 = [](const Statement& s) { return render(s.read_u16(0)); };

struct ReadCase {
  std::string sql;
  Reader reader;
  std::optional<std::string> value;  // expected value; absent: an error is expected
  std::string error;                 // expected error message when `value` is absent
};

// A read never converts between types: TEXT '42' is refused as an integer, REAL 1.0 is refused as
// an integer, and NULL is refused as text. Integers outside the target type's range are refused,
// and the message names both bounds. For example, 2147483648 read as i32 is reported against
// -2147483648 to 2147483647. The CAST case expects three bytes with a zero in the middle, so text
// reads must keep the full byte length.
TEST(SqliteStatement, ColumnReadsAreStrict) {
  const std::vector<ReadCase> cases = {
      {"SELECT 'abc' AS name", kText, "abc", ""},
      {"SELECT '' AS name", kText, "", ""},
      {"SELECT CAST(x'610062' AS TEXT) AS name", kText, std::string("a\0b", 3), ""},
      {"SELECT 42 AS name", kText, std::nullopt, "column 0 (name): expected TEXT, found INTEGER"},
      {"SELECT NULL AS name", kText, std::nullopt, "column 0 (name): expected TEXT, found NULL"},
      {"SELECT x'00' AS name", kText, std::nullopt, "column 0 (name): expected TEXT, found BLOB"},
      {"SELECT NULL AS host", kOptionalText, "<absent>", ""},
      {"SELECT 'h' AS host", kOptionalText, "h", ""},
      {"SELECT 7 AS host", kOptionalText, std::nullopt, "column 0 (host): expected TEXT, found INTEGER"},
      {"SELECT 42 AS n", kI64, "42", ""},
      {"SELECT -9223372036854775808 AS n", kI64, "-9223372036854775808", ""},
      {"SELECT '42' AS n", kI64, std::nullopt, "column 0 (n): expected INTEGER, found TEXT"},
      {"SELECT 1.0 AS n", kI64, std::nullopt, "column 0 (n): expected INTEGER, found REAL"},
      {"SELECT NULL AS n", kI64, std::nullopt, "column 0 (n): expected INTEGER, found NULL"},
      {"SELECT -2147483648 AS n", kI32, "-2147483648", ""},
      {"SELECT 2147483647 AS n", kI32, "2147483647", ""},
      {"SELECT 2147483648 AS n", kI32, std::nullopt,
       "column 0 (n): integer 2147483648 is outside -2147483648 to 2147483647"},
      {"SELECT 4294967295 AS n", kU32, "4294967295", ""},
      {"SELECT -1 AS n", kU32, std::nullopt, "column 0 (n): integer -1 is outside 0 to 4294967295"},
      {"SELECT 4294967296 AS n", kU32, std::nullopt,
       "column 0 (n): integer 4294967296 is outside 0 to 4294967295"},
      {"SELECT 65535 AS port", kU16, "65535", ""},
      {"SELECT 0 AS port", kU16, "0", ""},
      {"SELECT 70000 AS port", kU16, std::nullopt, "column 0 (port): integer 70000 is outside 0 to 65535"},
      {"SELECT 'x' AS port", kU16, std::nullopt, "column 0 (port): expected INTEGER, found TEXT"},
  };
  Connection connection = open_memory();
  for (const ReadCase& c : cases) {
    // Labels any failure with the SQL of the case being run.
    SCOPED_TRACE(c.sql);
    Statement statement = first_row(connection, c.sql);
    auto read = c.reader(statement);
    if (c.value) {
      // ASSERT stops the loop before an absent value is dereferenced on the next line.
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read.has_value()) << *read;
      EXPECT_EQ(read.error().message, c.error);
      // Wrong type and out-of-range value both report the same code; only the message tells them
      // apart.
      EXPECT_EQ(read.error().code, SQLITE_MISMATCH);
    }
  }
}

// column_name gives the AS alias, and column_type gives the storage class of the current row's
// value, one per SQLite type.
TEST(SqliteStatement, ColumnTypesAndNames) {
  Connection connection = open_memory();
  Statement statement = first_row(connection, "SELECT 1 AS a, 1.5 AS b, 'c' AS c, x'01' AS d, NULL AS e");
  ASSERT_EQ(statement.column_count(), 5);
  const std::vector<std::pair<std::string, ValueType>> expected = {
      {"a", ValueType::Integer}, {"b", ValueType::Real}, {"c", ValueType::Text},
      {"d", ValueType::Blob},    {"e", ValueType::Null},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(statement.column_name(i), expected[i].first);
    EXPECT_EQ(statement.column_type(i), expected[i].second);
  }
}

TEST(SqliteStatement, BindsStepsAndResets) {
  Connection connection = open_memory();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (a TEXT, b INTEGER)").has_value());
  auto insert = connection.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
  ASSERT_TRUE(insert.has_value());

  // Parameters are numbered from 1, matching ?1 and ?2 in the SQL.
  ASSERT_TRUE(insert->bind_text(1, std::string_view("one")).has_value());
  ASSERT_TRUE(insert->bind_int64(2, std::int64_t{1}).has_value());
  ASSERT_TRUE(insert->run().has_value());
  EXPECT_EQ(connection.changes(), 1);

  insert->reset();
  // Empty optionals are bound as NULL; the second row read at the end of this test confirms both
  // columns are Null.
  ASSERT_TRUE(insert->bind_text(1, std::optional<std::string>()).has_value());
  ASSERT_TRUE(insert->bind_int64(2, std::optional<std::int64_t>()).has_value());
  ASSERT_TRUE(insert->run().has_value());

  // Binding is refused until the statement is reset, and past its last parameter.
  auto not_reset = insert->bind_null(1);
  // After run the statement has stepped and was not reset, so SQLite refuses the bind with
  // SQLITE_MISUSE.
  ASSERT_FALSE(not_reset.has_value());
  EXPECT_EQ(not_reset.error().code, SQLITE_MISUSE);
  insert->reset();
  // The statement has two parameters, so index 3 is out of range and the error is SQLITE_RANGE.
  auto bad_index = insert->bind_null(3);
  ASSERT_FALSE(bad_index.has_value());
  EXPECT_EQ(bad_index.error().code, SQLITE_RANGE);

  auto select = connection.prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  // The moved-to Statement takes over the prepared handle and goes on stepping it.
  Statement moved = std::move(*select);
  ASSERT_EQ(moved.step().value(), StepResult::Row);
  EXPECT_EQ(moved.read_text(0).value(), "one");
  EXPECT_EQ(moved.read_i64(1).value(), 1);
  ASSERT_EQ(moved.step().value(), StepResult::Row);
  EXPECT_EQ(moved.column_type(0), ValueType::Null);
  EXPECT_EQ(moved.column_type(1), ValueType::Null);
  // After the two inserted rows, the third step reports Done.
  EXPECT_EQ(moved.step().value(), StepResult::Done);
}

TEST(SqliteConnection, FailuresCarrySqliteText) {
  Connection connection = open_memory();

  auto missing = connection.prepare("SELECT * FROM nope");
  ASSERT_FALSE(missing.has_value());
  // The message is SQLite's own text, not a rewording by the wrapper.
  EXPECT_EQ(missing.error().message, "no such table: nope");
  EXPECT_EQ(missing.error().code, SQLITE_ERROR);
  // The connection also keeps the message of its latest failure.
  EXPECT_EQ(connection.last_error_message(), "no such table: nope");

  // Whitespace-only SQL produces no statement, which the wrapper reports as SQLITE_MISUSE.
  auto empty = connection.prepare("  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, SQLITE_MISUSE);

  ASSERT_TRUE(connection.exec("CREATE TABLE t (id TEXT PRIMARY KEY)").has_value());
  ASSERT_TRUE(connection.exec("INSERT INTO t VALUES ('a')").has_value());
  auto duplicate = connection.exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.id");
  // The extended code is kept, so callers can tell a primary-key failure from other constraint
  // failures.
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);

  auto insert = connection.prepare("INSERT INTO t VALUES ('a')");
  ASSERT_TRUE(insert.has_value());
  // Preparing a duplicate insert succeeds; the constraint fails only when the statement is
  // stepped.
  auto stepped = insert->step();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().message, "UNIQUE constraint failed: t.id");
}

TEST(SqliteConnection, OpenFailureCarriesSqliteText) {
  testing::TempDir dir;
  // The parent folder does not exist, so the file cannot be created even with the create flag.
  auto opened = Connection::open((dir / "missing" / "x.db").string(), kFlags);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "unable to open database file");
  // Masking with 0xff keeps the primary code, so any extended variant of CANTOPEN still matches.
  EXPECT_EQ(opened.error().code & 0xff, SQLITE_CANTOPEN);
}

TEST(SqliteConnection, ForeignKeysCanBeEnforced) {
  Connection connection = open_memory();
  // SQLite leaves foreign keys unenforced unless they are switched on for the connection, so this
  // must come before the insert.
  ASSERT_TRUE(connection.enable_foreign_keys().has_value());
  // A single exec call runs both semicolon-separated statements.
  ASSERT_TRUE(connection
                  .exec("CREATE TABLE p (id TEXT PRIMARY KEY);"
                        "CREATE TABLE c (p_id TEXT NOT NULL REFERENCES p(id))")
                  .has_value());
  auto orphan = connection.exec("INSERT INTO c VALUES ('none')");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

TEST(SqliteConnection, MovedConnectionKeepsWorking) {
  Connection first = open_memory();
  ASSERT_TRUE(first.exec("CREATE TABLE t (a)").has_value());
  Connection second = std::move(first);
  EXPECT_TRUE(second.exec("INSERT INTO t VALUES (1)").has_value());
  Connection third = open_memory();
  // Move-assignment replaces third's own database with second's. changes() then reports 1 from the
  // insert made through second, which shows the handle itself was carried across.
  third = std::move(second);
  EXPECT_EQ(third.changes(), 1);
}

}  // namespace
}  // namespace zyr::db
