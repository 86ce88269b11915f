#include "db/migrations.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::db {
namespace {

constexpr std::string_view kTarget = "zyr_agent::db::migrations";

// Each CREATE TABLE holds the columns the table had when it was introduced; the
// ADD COLUMN steps below bring older files to the same final layout.
constexpr const char* kCreateTransfers = R"sql(
CREATE TABLE IF NOT EXISTS transfers (
    id TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    destination TEXT NOT NULL,
    protocol TEXT NOT NULL,
    status TEXT NOT NULL,
    bytes_total INTEGER,
    bytes_transferred INTEGER,
    created_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT,
    error_message TEXT,
    checksum TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    encryption_enabled INTEGER NOT NULL DEFAULT 0
))sql";

constexpr const char* kCreateJobs = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    schedule TEXT NOT NULL,
    source TEXT NOT NULL,
    destination TEXT NOT NULL,
    protocol TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    last_run_at TEXT,
    next_run_at TEXT,
    encryption_enabled INTEGER NOT NULL DEFAULT 0,
    server_job_id TEXT
))sql";

constexpr const char* kCreateJobRuns = R"sql(
CREATE TABLE IF NOT EXISTS job_runs (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    error_message TEXT,
    FOREIGN KEY (job_id) REFERENCES jobs(id) ON DELETE CASCADE
))sql";

constexpr const char* kCreateSettings = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))sql";

constexpr const char* kCreateAuditEvents = R"sql(
CREATE TABLE IF NOT EXISTS audit_events (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    category TEXT NOT NULL,
    severity TEXT NOT NULL,
    action TEXT NOT NULL,
    resource_type TEXT,
    resource_id TEXT,
    actor_type TEXT,
    actor_id TEXT,
    ip_address TEXT,
    user_agent TEXT,
    metadata TEXT,
    timestamp TEXT NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0
))sql";

constexpr const char* kCreateTransferResume = R"sql(
CREATE TABLE IF NOT EXISTS transfer_resume (
    job_id TEXT PRIMARY KEY,
    transfer_id TEXT NOT NULL,
    bytes_transferred INTEGER NOT NULL,
    file_offset INTEGER NOT NULL,
    checksum_partial TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_updated TEXT NOT NULL
))sql";

enum class StepKind {
  // Every statement must succeed; the first failure ends the migration.
  Create,
  // ADD COLUMN statements: a column that exists already counts as added.
  AddColumns,
  // The server_job_id column, found by a probe; its ADD COLUMN must succeed.
  ServerJobId,
};

struct Step {
  StepKind kind;
  std::span<const char* const> statements;
  std::string_view log_line;  // empty: the step logs nothing
};

constexpr const char* kTransfersTable[] = {kCreateTransfers};
constexpr const char* kJobsTable[] = {kCreateJobs};
constexpr const char* kJobRunsTable[] = {kCreateJobRuns};
constexpr const char* kJobsRetry[] = {
    "ALTER TABLE jobs ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 3",
    "ALTER TABLE jobs ADD COLUMN retry_backoff_ms INTEGER NOT NULL DEFAULT 1000",
};
constexpr const char* kJobsHooks[] = {"ALTER TABLE jobs ADD COLUMN hooks TEXT"};
constexpr const char* kTransfersEncryption[] = {
    "ALTER TABLE transfers ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0"};
constexpr const char* kJobsEncryption[] = {
    "ALTER TABLE jobs ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0"};
constexpr const char* kTransfersBandwidth[] = {
    "ALTER TABLE transfers ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0"};
constexpr const char* kJobsBandwidth[] = {
    "ALTER TABLE jobs ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0"};
constexpr const char* kTransfersCheckpoint[] = {"ALTER TABLE transfers ADD COLUMN checkpoint_offset INTEGER"};
constexpr const char* kSettingsTable[] = {kCreateSettings};
constexpr const char* kIndexStatus[] = {
    "CREATE INDEX IF NOT EXISTS idx_transfers_status ON transfers(status)"};
constexpr const char* kIndexCreatedAt[] = {
    "CREATE INDEX IF NOT EXISTS idx_transfers_created_at ON transfers(created_at)"};
constexpr const char* kIndexJobRuns[] = {
    "CREATE INDEX IF NOT EXISTS idx_job_runs_job_id ON job_runs(job_id)"};
constexpr const char* kJobsServerJobId[] = {"ALTER TABLE jobs ADD COLUMN server_job_id TEXT"};
constexpr const char* kJobsCredentials[] = {
    "ALTER TABLE jobs ADD COLUMN host TEXT",
    "ALTER TABLE jobs ADD COLUMN port INTEGER",
    "ALTER TABLE jobs ADD COLUMN username TEXT",
    "ALTER TABLE jobs ADD COLUMN private_key_path TEXT",
};
constexpr const char* kJobsExclusions[] = {"ALTER TABLE jobs ADD COLUMN exclude_patterns TEXT"};
constexpr const char* kTransfersRetryScheduling[] = {
    "ALTER TABLE transfers ADD COLUMN next_retry_at TEXT",
    "ALTER TABLE transfers ADD COLUMN retry_backoff_ms INTEGER NOT NULL DEFAULT 1000",
    "ALTER TABLE transfers ADD COLUMN scheduled_job_id TEXT",
    "ALTER TABLE transfers ADD COLUMN chunk_size INTEGER NOT NULL DEFAULT 10485760",
    "ALTER TABLE transfers ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 3",
};
constexpr const char* kIndexNextRetry[] = {
    "CREATE INDEX IF NOT EXISTS idx_transfers_next_retry_at ON transfers(next_retry_at) "
    "WHERE next_retry_at IS NOT NULL"};
constexpr const char* kTransfersCredentials[] = {
    "ALTER TABLE transfers ADD COLUMN host TEXT",
    "ALTER TABLE transfers ADD COLUMN port INTEGER",
    "ALTER TABLE transfers ADD COLUMN username TEXT",
    "ALTER TABLE transfers ADD COLUMN private_key_path TEXT",
};
constexpr const char* kAuditEventsTable[] = {kCreateAuditEvents};
constexpr const char* kAuditEventsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_audit_events_synced ON audit_events(synced)",
    "CREATE INDEX IF NOT EXISTS idx_audit_events_timestamp ON audit_events(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_audit_events_category ON audit_events(category)",
};
constexpr const char* kTransferResumeTable[] = {kCreateTransferResume};
// The jobs are read newest first by every listing and by each cron poll: in
// the index's order they stream without a sort of the whole table. Descending,
// so that equal times keep the order a sort gave them (oldest row first). Like
// the audit indexes it logs nothing.
constexpr const char* kIndexJobsCreatedAt[] = {
    "CREATE INDEX IF NOT EXISTS idx_jobs_created_at ON jobs(created_at DESC)"};

// The order matters: a later step may rely on a table or column of an earlier one.
constexpr Step kSteps[] = {
    {StepKind::Create, kTransfersTable, "Created transfers table"},
    {StepKind::Create, kJobsTable, "Created jobs table"},
    {StepKind::Create, kJobRunsTable, "Created job_runs table"},
    {StepKind::AddColumns, kJobsRetry, "Added retry configuration to jobs table"},
    {StepKind::AddColumns, kJobsHooks, ""},
    {StepKind::AddColumns, kTransfersEncryption, "Added encryption_enabled to transfers table"},
    {StepKind::AddColumns, kJobsEncryption, "Added encryption_enabled to jobs table"},
    {StepKind::AddColumns, kTransfersBandwidth, "Added max_bandwidth_mbps to transfers table"},
    {StepKind::AddColumns, kJobsBandwidth, "Added max_bandwidth_mbps to jobs table"},
    {StepKind::AddColumns, kTransfersCheckpoint, "Added checkpoint_offset to transfers table"},
    {StepKind::Create, kSettingsTable, "Created settings table"},
    {StepKind::Create, kIndexStatus, "Created index idx_transfers_status"},
    {StepKind::Create, kIndexCreatedAt, "Created index idx_transfers_created_at"},
    {StepKind::Create, kIndexJobRuns, "Created index idx_job_runs_job_id"},
    {StepKind::ServerJobId, kJobsServerJobId, "Added server_job_id column to jobs table"},
    {StepKind::AddColumns, kJobsCredentials, "Added SFTP/FTP credential columns to jobs table"},
    {StepKind::AddColumns, kJobsExclusions, "Added exclude_patterns column to jobs table"},
    {StepKind::AddColumns, kTransfersRetryScheduling,
     "Added store-and-forward retry scheduling columns to transfers table"},
    {StepKind::Create, kIndexNextRetry, "Created index idx_transfers_next_retry_at"},
    {StepKind::AddColumns, kTransfersCredentials, "Added SFTP/FTP credential columns to transfers table"},
    {StepKind::Create, kAuditEventsTable, "Created audit_events table"},
    {StepKind::Create, kAuditEventsIndexes, ""},
    {StepKind::Create, kTransferResumeTable, "Created transfer_resume table"},
    {StepKind::Create, kIndexJobsCreatedAt, ""},
};

// SQLite reports an existing column only through this message (the result
// code is the generic SQLITE_ERROR), so the text is the test.
bool is_duplicate_column(const Error& error) {
  return error.message.starts_with("duplicate column name");
}

// The first column of the first row of `sql`, as text.
std::expected<std::string, Error> read_text(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (*stepped != StepResult::Row) return std::unexpected(Error{SQLITE_ERROR, "no row"});
  return statement->read_text(0);
}

// Runs one step; the bool says whether its log line is due.
std::expected<bool, Error> run_step(Connection& connection, const Step& step) {
  if (step.kind == StepKind::ServerJobId) {
    if (has_server_job_id_column(connection)) return false;
    auto added = connection.exec(step.statements.front());
    if (!added) return std::unexpected(std::move(added.error()));
    return true;
  }
  for (const char* sql : step.statements) {
    auto done = connection.exec(sql);
    if (done) continue;
    if (step.kind == StepKind::AddColumns && is_duplicate_column(done.error())) continue;
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

// The journal mode is kept in the file, so this switches a store once (a new
// store is made in the log's mode: database.hpp). SQLite takes the write lock
// for it (waiting up to the busy timeout), and a connection that another
// program holds open follows the file into the new mode at its next
// transaction. A file that cannot use the log (an in-memory database) keeps
// its journal and works as before, with more flushes.
std::expected<void, Error> use_write_ahead_log(Connection& connection) {
  auto mode = read_text(connection, "PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "wal") log::warn(kTarget, "The database keeps journal mode {}", *mode);
  return {};
}

std::expected<void, Error> run_steps(Connection& connection) {
  for (const Step& step : kSteps) {
    auto ran = run_step(connection, step);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (*ran && !step.log_line.empty()) log::info(kTarget, "{}", step.log_line);
  }
  return {};
}

// The lines run_steps writes on a store where every step is done already.
void log_done_steps() {
  for (const Step& step : kSteps) {
    if (step.kind != StepKind::ServerJobId && !step.log_line.empty()) log::info(kTarget, "{}", step.log_line);
  }
}

// Whether the object that a step's statement makes is there: the table or
// index of "CREATE TABLE|INDEX IF NOT EXISTS <name> ...", the column of
// "ALTER TABLE <table> ADD COLUMN <name> ...". A statement of another form
// counts as not done, so that it runs.
std::expected<bool, Error> is_done(Connection& connection, std::string_view sql) {
  std::vector<std::string_view> words;
  while (words.size() < 6) {
    const auto start = sql.find_first_not_of(" \t\n(");
    if (start == std::string_view::npos) break;
    sql.remove_prefix(start);
    const auto end = sql.find_first_of(" \t\n(");
    words.push_back(sql.substr(0, end));
    sql.remove_prefix(end == std::string_view::npos ? sql.size() : end);
  }
  if (words.size() < 6) return false;
  std::string_view probe;
  std::string_view first;
  if (words[0] == "CREATE" && (words[1] == "TABLE" || words[1] == "INDEX")) {
    probe = "SELECT 1 FROM sqlite_schema WHERE type = lower(?1) AND name = ?2";
    first = words[1];
  } else if (words[0] == "ALTER" && words[3] == "ADD" && words[4] == "COLUMN") {
    probe = "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2";
    first = words[2];
  } else {
    return false;
  }
  auto statement = connection.prepare(probe);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto b = statement->bind_text(1, first); !b) return std::unexpected(std::move(b.error()));
  if (auto b = statement->bind_text(2, words[5]); !b) return std::unexpected(std::move(b.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return *stepped == StepResult::Row;
}

// What the store needs, read in one read transaction: it takes no write lock,
// so that a command on a current store never waits for a writer.
struct StoreState {
  bool write_ahead_log = false;
  bool current = false;  // every step is done
};

std::expected<bool, Error> all_steps_done(Connection& connection) {
  for (const Step& step : kSteps) {
    for (const char* sql : step.statements) {
      auto done = is_done(connection, sql);
      if (!done || !*done) return done;
    }
  }
  return true;
}

std::expected<StoreState, Error> read_in_transaction(Connection& connection) {
  // The first read opens the log of a store in its mode, after which the
  // journal mode reads as "wal".
  auto current = all_steps_done(connection);
  if (!current) return std::unexpected(std::move(current.error()));
  auto mode = read_text(connection, "PRAGMA journal_mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  return StoreState{*mode == "wal", *current};
}

std::expected<StoreState, Error> read_state(Connection& connection) {
  if (auto begun = connection.exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  auto state = read_in_transaction(connection);
  // Ending a transaction that wrote nothing cannot fail in a way that matters.
  (void)connection.exec("COMMIT");
  return state;
}

}  // namespace

std::expected<void, Error> has_server_job_id_column(Connection& connection) {
  // Preparing is enough: it resolves the column without reading a row.
  auto probe = connection.prepare("SELECT server_job_id FROM jobs LIMIT 0");
  if (!probe) return std::unexpected(std::move(probe.error()));
  return {};
}

std::expected<void, Error> run_migrations(Connection& connection) {
  return or_out_of_memory(
      [&]() -> std::expected<void, Error> {
        log::info(kTarget, "Running database migrations");
        auto state = read_state(connection);
        if (!state) return std::unexpected(std::move(state.error()));
        if (!state->write_ahead_log) {
          if (auto switched = use_write_ahead_log(connection); !switched) return switched;
        }
        if (state->current) {
          log_done_steps();
        } else {
          // One transaction: a fresh store costs one commit, and a failed step
          // leaves the file as it was. IMMEDIATE, so that two programs
          // creating the store at once take turns instead of one failing on
          // the other's change; the steps themselves are the check under the
          // lock, as each one changes nothing that is done already.
          auto transaction = Transaction::begin_immediate(connection);
          if (!transaction) return std::unexpected(std::move(transaction.error()));
          if (auto ran = run_steps(connection); !ran) return ran;
          if (auto committed = transaction->commit(); !committed) return committed;
        }
        log::info(kTarget, "Database migrations completed successfully");
        return {};
      },
      [] { return std::unexpected(out_of_memory_error()); });
}

}  // namespace zyr::db
