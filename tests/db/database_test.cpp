#include "db/database.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/migrations.hpp"
#include "support/captured_log.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"

namespace zyr::db {
namespace {

namespace fs = std::filesystem;

// The events at info and above written while it lives, as "<target>: <message>".
class LogCapture {
 public:
  // Drops each captured line up to and including its first space. A line with no space stays
  // whole, because npos + 1 wraps to 0.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : captured_.lines()) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

 private:
  // Captures from construction, so a LogCapture must exist before the open whose lines a test
  // compares.
  zyr::testing::CapturedLog captured_{"info"};
};

struct Column {
  std::string name;
  std::string type;
  bool not_null;
  std::optional<std::string> default_value;
  bool primary_key;
  // Compares every field, so a changed default or NOT NULL flag fails just like a renamed column.
  bool operator==(const Column&) const = default;
};

// Lets gtest print a mismatched column as readable text, e.g. "retry_count INTEGER NOT NULL
// DEFAULT 0".
std::ostream& operator<<(std::ostream& out, const Column& c) {
  return out << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "")
             << (c.default_value ? " DEFAULT " + *c.default_value : "") << (c.primary_key ? " PK" : "");
}

// Returns the columns in declaration order, which is also the order in which ALTER TABLE appended
// them. "notnull" is quoted because it is an SQL keyword, and dflt_value is NULL when there is no
// default, hence the optional read.
std::vector<Column> columns_of(Connection& connection, const std::string& table) {
  auto statement =
      connection.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->bind_text(1, std::string_view(table)).has_value());
  std::vector<Column> columns;
  // A failed step counts as Done, so an error ends the loop with a short list and shows up as a
  // mismatch in the caller.
  while (statement->step().value_or(StepResult::Done) == StepResult::Row) {
    columns.push_back(Column{statement->read_text(0).value(), statement->read_text(1).value(),
                             statement->read_i64(2).value() != 0, statement->read_optional_text(3).value(),
                             statement->read_i64(4).value() != 0});
  }
  return columns;
}

// "<type> <name>" of every schema object we made, in name order.
std::vector<std::string> objects_of(Connection& connection) {
  // Leaves out SQLite's own objects, such as the automatic indexes built for TEXT PRIMARY KEY
  // columns, so only migration-created objects are compared.
  auto statement = connection.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(statement.has_value());
  std::vector<std::string> names;
  while (statement->step().value_or(StepResult::Done) == StepResult::Row)
    names.push_back(statement->read_text(0).value());
  return names;
}

// The whole schema as SQLite keeps it: the text of every object.
std::vector<std::string> schema_text(Connection& connection) {
  // Unlike objects_of, this keeps the sqlite_ objects too. IFNULL is needed because automatic
  // indexes have no sql text, and comparing full texts catches any change to a definition, not
  // just to names.
  auto statement =
      connection.prepare("SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(statement.has_value());
  std::vector<std::string> texts;
  while (statement->step().value_or(StepResult::Done) == StepResult::Row) {
    texts.push_back(statement->read_text(0).value() + " " + statement->read_text(1).value() + " " +
                    statement->read_text(2).value());
  }
  return texts;
}

// Records a test failure carrying the open's error text when the open does not succeed.
Connection open_or_fail(const fs::path& path) {
  auto connection = zyr::testing::open_database_at(path);
  EXPECT_TRUE(connection.has_value()) << connection.error();
  return std::move(*connection);
}

// Nullable TEXT column without a default unless not_null is set.
Column text(std::string name, bool not_null = false) {
  return {std::move(name), "TEXT", not_null, std::nullopt, false};
}
Column integer(std::string name, bool not_null = false, std::optional<std::string> dflt = std::nullopt) {
  return {std::move(name), "INTEGER", not_null, std::move(dflt), false};
}
// Primary-key TEXT column. SQLite does not make a non-INTEGER primary key NOT NULL, so table_info
// reports notnull as 0 for it.
Column key(std::string name) {
  return {std::move(name), "TEXT", false, std::nullopt, true};
}

// The final schema of each table, with columns in the exact order a fresh open produces them. The
// migration test compares only sorted names, so the order matters only for a fresh file.
const std::vector<std::pair<std::string, std::vector<Column>>>& expected_tables() {
  // A function-local static, built once on first use and shared by the tests that iterate over it.
  static const std::vector<std::pair<std::string, std::vector<Column>>> tables = {
      {"transfers",
       {key("id"),
        text("source", true),
        text("destination", true),
        text("protocol", true),
        text("status", true),
        integer("bytes_total"),
        integer("bytes_transferred"),
        text("created_at", true),
        text("started_at"),
        text("completed_at"),
        text("error_message"),
        text("checksum"),
        integer("retry_count", true, "0"),
        integer("encryption_enabled", true, "0"),
        integer("max_bandwidth_mbps", true, "0"),
        integer("checkpoint_offset"),
        text("next_retry_at"),
        integer("retry_backoff_ms", true, "1000"),
        text("scheduled_job_id"),
        integer("chunk_size", true, "10485760"),
        integer("max_retries", true, "3"),
        text("host"),
        integer("port"),
        text("username"),
        text("private_key_path")}},
      {"jobs",
       {key("id"),
        text("name", true),
        text("schedule", true),
        text("source", true),
        text("destination", true),
        text("protocol", true),
        integer("enabled", true, "1"),
        text("created_at", true),
        text("last_run_at"),
        text("next_run_at"),
        integer("encryption_enabled", true, "0"),
        text("server_job_id"),
        integer("max_retries", true, "3"),
        integer("retry_backoff_ms", true, "1000"),
        text("hooks"),
        integer("max_bandwidth_mbps", true, "0"),
        text("host"),
        integer("port"),
        text("username"),
        text("private_key_path"),
        text("exclude_patterns")}},
      {"job_runs",
       {key("id"), text("job_id", true), text("status", true), text("started_at", true), text("completed_at"),
        text("error_message")}},
      {"settings", {key("key"), text("value", true)}},
      {"audit_events",
       {key("id"), text("event_type", true), text("category", true), text("severity", true),
        text("action", true), text("resource_type"), text("resource_id"), text("actor_type"),
        text("actor_id"), text("ip_address"), text("user_agent"), text("metadata"), text("timestamp", true),
        integer("synced", true, "0")}},
      {"transfer_resume",
       {key("job_id"), text("transfer_id", true), integer("bytes_transferred", true),
        integer("file_offset", true), text("checksum_partial"), integer("retry_count", true, "0"),
        text("last_updated", true)}},
  };
  return tables;
}

// The exact migration lines of a fresh open, in order. There is no server_job_id line here, while
// the old-schema test expects one. The schema also has idx_jobs_created_at and three audit_events
// indexes with no line of their own.
const std::vector<std::string> kFreshLog = {
    "zyr_agent::db::migrations: Running database migrations",
    "zyr_agent::db::migrations: Created transfers table",
    "zyr_agent::db::migrations: Created jobs table",
    "zyr_agent::db::migrations: Created job_runs table",
    "zyr_agent::db::migrations: Added retry configuration to jobs table",
    "zyr_agent::db::migrations: Added encryption_enabled to transfers table",
    "zyr_agent::db::migrations: Added encryption_enabled to jobs table",
    "zyr_agent::db::migrations: Added max_bandwidth_mbps to transfers table",
    "zyr_agent::db::migrations: Added max_bandwidth_mbps to jobs table",
    "zyr_agent::db::migrations: Added checkpoint_offset to transfers table",
    "zyr_agent::db::migrations: Created settings table",
    "zyr_agent::db::migrations: Created index idx_transfers_status",
    "zyr_agent::db::migrations: Created index idx_transfers_created_at",
    "zyr_agent::db::migrations: Created index idx_job_runs_job_id",
    "zyr_agent::db::migrations: Added SFTP/FTP credential columns to jobs table",
    "zyr_agent::db::migrations: Added exclude_patterns column to jobs table",
    "zyr_agent::db::migrations: Added store-and-forward retry scheduling columns to transfers table",
    "zyr_agent::db::migrations: Created index idx_transfers_next_retry_at",
    "zyr_agent::db::migrations: Added SFTP/FTP credential columns to transfers table",
    "zyr_agent::db::migrations: Created audit_events table",
    "zyr_agent::db::migrations: Created transfer_resume table",
    "zyr_agent::db::migrations: Database migrations completed successfully",
};

// Neither a nor b exists beforehand, so passing this shows the open creates missing parent folders
// before SQLite creates the file.
TEST(OpenDatabase, CreatesFoldersAndTheWholeSchema) {
  testing::TempDir dir;
  const fs::path path = dir / "a" / "b" / "agent.db";
  LogCapture log;
  Connection connection = open_or_fail(path);
  EXPECT_TRUE(fs::is_regular_file(path));

  // The opening line quotes the path and comes before every migration line.
  std::vector<std::string> expected_log = {"zyr_agent::db: Opening database connection at \"" +
                                           path.string() + "\""};
  expected_log.insert(expected_log.end(), kFreshLog.begin(), kFreshLog.end());
  EXPECT_EQ(log.lines(), expected_log);

  // Ordered by name rather than by type, so the idx_ indexes fall between audit_events and
  // job_runs.
  EXPECT_EQ(objects_of(connection), (std::vector<std::string>{
                                        "table audit_events",
                                        "index idx_audit_events_category",
                                        "index idx_audit_events_synced",
                                        "index idx_audit_events_timestamp",
                                        "index idx_job_runs_job_id",
                                        "index idx_jobs_created_at",
                                        "index idx_transfers_created_at",
                                        "index idx_transfers_next_retry_at",
                                        "index idx_transfers_status",
                                        "table job_runs",
                                        "table jobs",
                                        "table settings",
                                        "table transfer_resume",
                                        "table transfers",
                                    }));
  // SCOPED_TRACE tags any mismatch with the table it came from.
  for (const auto& [table, columns] : expected_tables()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columns_of(connection, table), columns);
  }
}

TEST(OpenDatabase, IndexesCoverTheirColumns) {
  struct IndexCase {
    std::string name;
    std::string table;
    std::string column;
    bool partial;
  };
  // partial is true only for the retry index, whose WHERE clause is checked after the loop.
  const std::vector<IndexCase> cases = {
      {"idx_transfers_status", "transfers", "status", false},
      {"idx_transfers_created_at", "transfers", "created_at", false},
      {"idx_job_runs_job_id", "job_runs", "job_id", false},
      {"idx_jobs_created_at", "jobs", "created_at", false},
      {"idx_transfers_next_retry_at", "transfers", "next_retry_at", true},
      {"idx_audit_events_synced", "audit_events", "synced", false},
      {"idx_audit_events_timestamp", "audit_events", "timestamp", false},
      {"idx_audit_events_category", "audit_events", "category", false},
  };
  testing::TempDir dir;
  Connection connection = open_or_fail(dir / "agent.db");
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks the index up on its own table. Asserting a row here also proves the index is attached
    // to that table.
    auto list = connection.prepare("SELECT partial FROM pragma_index_list(?1) WHERE name = ?2");
    ASSERT_TRUE(list.has_value());
    ASSERT_TRUE(list->bind_text(1, std::string_view(c.table)).has_value());
    ASSERT_TRUE(list->bind_text(2, std::string_view(c.name)).has_value());
    ASSERT_EQ(list->step().value(), StepResult::Row);
    EXPECT_EQ(list->read_i64(0).value() != 0, c.partial);

    // group_concat joins multiple column names with commas, so a composite index would not equal
    // the single expected column.
    auto info = connection.prepare("SELECT group_concat(name) FROM pragma_index_info(?1)");
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(info->bind_text(1, std::string_view(c.name)).has_value());
    ASSERT_EQ(info->step().value(), StepResult::Row);
    EXPECT_EQ(info->read_text(0).value(), c.column);
  }
  auto where = connection.prepare("SELECT sql FROM sqlite_master WHERE name = 'idx_transfers_next_retry_at'");
  ASSERT_TRUE(where.has_value());
  ASSERT_EQ(where->step().value(), StepResult::Row);
  EXPECT_TRUE(where->read_text(0).value().ends_with("WHERE next_retry_at IS NOT NULL"));
}

// Reopening an already migrated file must leave the schema text identical and repeat the same log
// lines, including the "Created"/"Added" ones.
TEST(OpenDatabase, SecondOpenChangesNothingAndLogsTheSameLines) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  std::vector<std::string> first_log;
  std::vector<std::string> first_schema;
  {
    // The block closes the first connection before the second open, so the two never share the
    // file.
    LogCapture log;
    Connection connection = open_or_fail(path);
    first_schema = schema_text(connection);
    first_log = log.lines();
  }
  LogCapture log;
  Connection connection = open_or_fail(path);
  EXPECT_EQ(schema_text(connection), first_schema);
  EXPECT_EQ(log.lines(), first_log);
  // server_job_id is already present after the first open, so no line about it may appear on the
  // reopen.
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("server_job_id"), std::string::npos) << line;
}

TEST(OpenDatabase, OldSchemaGainsTheNewColumnsAndKeepsItsRows) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  {
    // Opened raw, without the migrations, so the file keeps the older, shorter tables defined
    // below.
    auto old = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old.has_value());
    // A jobs table from before encryption, dashboard import, retries, hooks and
    // credentials; a transfers table from before encryption.
    ASSERT_TRUE(old->exec(R"sql(
      CREATE TABLE jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, schedule TEXT NOT NULL, source TEXT NOT NULL,
                         destination TEXT NOT NULL, protocol TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
                         created_at TEXT NOT NULL, last_run_at TEXT, next_run_at TEXT);
      CREATE TABLE transfers (id TEXT PRIMARY KEY, source TEXT NOT NULL, destination TEXT NOT NULL,
                              protocol TEXT NOT NULL, status TEXT NOT NULL, bytes_total INTEGER,
                              bytes_transferred INTEGER, created_at TEXT NOT NULL, started_at TEXT,
                              completed_at TEXT, error_message TEXT, checksum TEXT,
                              retry_count INTEGER NOT NULL DEFAULT 0);
      INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at)
        VALUES ('j1', 'one', '0 * * * *', '/a', '/b', 'local', '2026-01-01T00:00:00+00:00'),
               ('j2', 'two', '0 * * * *', '/c', '/d', 'sftp', '2026-01-02T00:00:00+00:00');
      INSERT INTO transfers (id, source, destination, protocol, status, created_at)
        VALUES ('t1', '/a', '/b', 'local', 'completed', '2026-01-01T00:00:00+00:00');
    )sql")
                    .has_value());
  }
  LogCapture log;
  Connection connection = open_or_fail(path);

  const std::vector<std::string> lines = log.lines();
  // The server_job_id step logs its line when it adds the column to an existing jobs table, unlike
  // on a fresh file.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "zyr_agent::db::migrations: Added server_job_id column to jobs table"),
            lines.end());

  // The migrated tables hold every final column, old ones first, then in the order they were added.
  auto names = [](const std::vector<Column>& columns) {
    std::vector<std::string> out;
    for (const Column& c : columns) out.push_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Names are sorted on both sides, so this checks which columns exist and not the order in which
  // ALTER TABLE appended them.
  for (const auto& [table, columns] : expected_tables()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(names(columns_of(connection, table)), names(columns));
  }

  // Rows inserted before the migration must now show the new columns' defaults: enabled 1,
  // encryption 0, max_retries 3, backoff 1000, bandwidth 0.
  auto jobs = connection.prepare(
      "SELECT id, enabled, encryption_enabled, max_retries, retry_backoff_ms, max_bandwidth_mbps, "
      "server_job_id, hooks, host, port, exclude_patterns FROM jobs ORDER BY id");
  ASSERT_TRUE(jobs.has_value());
  for (const char* id : {"j1", "j2"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(jobs->step().value(), StepResult::Row);
    EXPECT_EQ(jobs->read_text(0).value(), id);
    EXPECT_EQ(jobs->read_i64(1).value(), 1);
    EXPECT_EQ(jobs->read_i64(2).value(), 0);
    EXPECT_EQ(jobs->read_i64(3).value(), 3);
    EXPECT_EQ(jobs->read_i64(4).value(), 1000);
    EXPECT_EQ(jobs->read_i64(5).value(), 0);
    // Columns 6 to 10 (server_job_id, hooks, host, port and exclude_patterns) have no default, so
    // old rows read back as NULL.
    for (int column = 6; column <= 10; ++column) EXPECT_EQ(jobs->column_type(column), ValueType::Null);
  }
  EXPECT_EQ(jobs->step().value(), StepResult::Done);

  // The single old transfer must take on every added NOT NULL default, such as chunk_size 10485760
  // and max_retries 3.
  auto transfers = connection.prepare(
      "SELECT encryption_enabled, max_bandwidth_mbps, retry_backoff_ms, chunk_size, max_retries FROM "
      "transfers");
  ASSERT_TRUE(transfers.has_value());
  ASSERT_EQ(transfers->step().value(), StepResult::Row);
  EXPECT_EQ(transfers->read_i64(0).value(), 0);
  EXPECT_EQ(transfers->read_i64(1).value(), 0);
  EXPECT_EQ(transfers->read_i64(2).value(), 1000);
  EXPECT_EQ(transfers->read_i64(3).value(), 10485760);
  EXPECT_EQ(transfers->read_i64(4).value(), 3);
}

TEST(OpenDatabase, FileThatIsNotADatabaseFailsTheMigrations) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  // 4096 bytes of 'x' lack the SQLite header, so the file is not a database.
  const std::string garbage(4096, 'x');
  testing::write_file(path, garbage);
  // The open itself goes through, because SQLite reads the header only on first access. The first
  // migration statement then reports the failure with the migrations prefix.
  auto connection = zyr::testing::open_database_at(path);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), "Failed to run migrations: file is not a database");
  // The failed attempt must leave the file's bytes untouched.
  EXPECT_EQ(testing::read_file(path), garbage);
}

TEST(OpenDatabase, ConnectSucceedsOnAFileThatIsNotADatabase) {
  testing::TempDir dir;
  testing::write_file(dir / "agent.db", std::string(4096, 'x'));
  // connect only opens the handle and runs no statement, so the bad header is never read.
  EXPECT_TRUE(connect((dir / "agent.db").string()).has_value());
}

TEST(OpenDatabase, AStoreThatIsAFolderFailsBeforeTheMigrations) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder");
  auto connection = zyr::testing::open_database_at(dir / "folder");
  ASSERT_FALSE(connection.has_value());
  // A folder cannot be opened as a file, so this fails in the open step, under the connection
  // prefix, before any migration runs.
  EXPECT_EQ(connection.error(), "Failed to open database connection: unable to open database file");
}

TEST(OpenDatabase, AddColumnFailingForAnotherReasonFailsTheOpen) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  {
    auto old = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old.has_value());
    // CREATE TABLE IF NOT EXISTS passes over a view of the same name; the first
    // ADD COLUMN on it then fails for a reason other than an existing column.
    ASSERT_TRUE(old->exec("CREATE VIEW jobs AS SELECT 'x' AS id").has_value());
  }
  auto connection = zyr::testing::open_database_at(path);
  ASSERT_FALSE(connection.has_value());
  // The view survives CREATE TABLE IF NOT EXISTS, and the first ALTER TABLE against it returns
  // this SQLite message.
  EXPECT_EQ(connection.error(), "Failed to run migrations: Cannot add a column to a view");
  // The steps before the failing one are rolled back with it.
  auto after = connect(path.string());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(objects_of(*after), std::vector<std::string>{"view jobs"});
}

TEST(RunMigrations, ReadOnlyFileWithAMissingColumnFails) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  {
    Connection connection = open_or_fail(path);
    // Dropping one column makes the file need exactly one ADD COLUMN step on the next migration
    // run.
    ASSERT_TRUE(connection.exec("ALTER TABLE jobs DROP COLUMN exclude_patterns").has_value());
  }
  // The URI's mode=ro opens the file read-only, so any write the migrations try fails.
  auto read_only = connect("file:" + path.string() + "?mode=ro");
  ASSERT_TRUE(read_only.has_value()) << read_only.error().message;
  auto migrated = run_migrations(*read_only);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().message, "attempt to write a readonly database");
  // The mask keeps the primary result code, so an extended read-only code still matches
  // SQLITE_READONLY.
  EXPECT_EQ(migrated.error().code & 0xff, SQLITE_READONLY);
}

TEST(RunMigrations, ReadOnlyCurrentFileNeedsNoWrite) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  { Connection connection = open_or_fail(path); }
  auto read_only = connect("file:" + path.string() + "?mode=ro");
  ASSERT_TRUE(read_only.has_value());
  // Every column already exists, so no step needs to write, and the run succeeds on a read-only
  // handle.
  auto migrated = run_migrations(*read_only);
  EXPECT_TRUE(migrated.has_value()) << migrated.error().message;
  EXPECT_TRUE(has_server_job_id_column(*read_only).has_value());
}

TEST(OpenDatabase, ForeignKeysAreEnforcedWithCascade) {
  testing::TempDir dir;
  Connection connection = open_or_fail(dir / "agent.db");
  // Fails only if the open turned foreign keys on, since SQLite leaves them off by default on each
  // connection.
  auto orphan = connection.exec(
      "INSERT INTO job_runs (id, job_id, status, started_at) VALUES ('r0', 'nope', 'success', 't')");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");

  // All three statements run in one exec. Deleting the job must cascade to its run, leaving
  // job_runs empty.
  ASSERT_TRUE(
      connection
          .exec("INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) "
                "VALUES ('j1', 'n', 's', '/a', '/b', 'local', 't');"
                "INSERT INTO job_runs (id, job_id, status, started_at) VALUES ('r1', 'j1', 'success', 't');"
                "DELETE FROM jobs WHERE id = 'j1'")
          .has_value());
  auto count = connection.prepare("SELECT count(*) FROM job_runs");
  ASSERT_TRUE(count.has_value());
  ASSERT_EQ(count->step().value(), StepResult::Row);
  EXPECT_EQ(count->read_i64(0).value(), 0);
}

// Restores the working folder when the test ends.
class WorkingFolder {
 public:
  // Remembers the current folder before switching, so the destructor can go back to it. The
  // current folder is process-wide and would otherwise leak into later tests.
  explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(previous_); }
  // Copying is deleted so that two objects never restore the same folder twice.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path previous_;
};

TEST(OpenDatabase, BareFileNameOpensInTheWorkingFolder) {
  testing::TempDir dir;
  WorkingFolder inside(dir.path());
  // A relative name resolves against the current folder, which WorkingFolder has set to the
  // temporary folder.
  Connection connection = open_or_fail("agent.db");
  EXPECT_TRUE(fs::is_regular_file(dir / "agent.db"));
}

}  // namespace
}  // namespace zyr::db
