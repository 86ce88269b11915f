#pragma once
// The file layer under every connection to the agent's store: SQLite's unix
// layer with two changes, both about flushes.
//
// - A flush that the operating system interrupts (EINTR) is made again
//   instead of failing the commit.
// - An existing write-ahead log that holds data is opened without asking to
//   create it. SQLite flushes the folder after the first flush of a log it
//   opened with "create", in every process, although the log's name was made
//   durable by the process that first wrote into it (its first commit flushed
//   the folder). Without this, every command would pay one folder flush on
//   top of its commit. A log that is missing or empty is opened as SQLite
//   opens it, so the first writer still flushes the folder.
//
// Everything else is passed to the unix layer unchanged: locking, shared
// memory and file modes are SQLite's own.

#include <expected>

#include "db/sqlite.hpp"

namespace zyr::db {

// The operating system's error number of the last flush made through this
// layer on the calling thread that failed (0 when none has): SQLite keeps none
// for a commit whose flush failed.
int last_failed_flush_errno();

// The layer's name for sqlite3_open_v2, registered (not as the default) on
// the first call. The error is SQLite's when registration failed.
[[nodiscard]] std::expected<const char*, Error> store_vfs_name();

}  // namespace zyr::db
