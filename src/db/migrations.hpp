#pragma once
// The schema of the agent's database, brought up to date by idempotent steps
// on every open; there is no schema-version table.

#include <expected>

#include "db/sqlite.hpp"

namespace zyr::db {

// First reads, in one read transaction (no write lock), whether the file is in
// write-ahead-log mode and whether every step's table, index or column is
// there. Then switches the file to write-ahead-log mode (kept in the file)
// unless it is, and unless every step is done, creates every missing table and
// index and adds every missing column, in a fixed order, in one BEGIN
// IMMEDIATE transaction. So a command on a current store never takes the write
// lock, and never waits for another program's writer. Logs at info level (target
// "zyr_agent::db::migrations") a line before the first step, a line after each
// step that has one whether or not it changed anything (the hooks column and
// the audit_events indexes have none; the server_job_id column's line comes
// only when it was added), and a line after the last step.
// An ADD COLUMN step whose column is there already ("duplicate column name")
// counts as done; any other failure stops at once with SQLite's error and
// rolls every step back (the switch of the journal mode stays).
[[nodiscard]] std::expected<void, Error> run_migrations(Connection& connection);

// Success when the jobs table has a server_job_id column (a probe statement
// can be prepared); else the error of preparing it.
[[nodiscard]] std::expected<void, Error> has_server_job_id_column(Connection& connection);

}  // namespace zyr::db
