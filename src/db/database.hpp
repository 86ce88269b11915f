#pragma once
// The agent's database file: opening a connection with the agent's settings,
// and `open_database`, which also brings the schema up to date.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "db/sqlite.hpp"
#include "util/checked_folder.hpp"

namespace zyr::db {

// How long a statement waits for another connection's lock before it fails
// with SQLite's busy error.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The files SQLite keeps beside a store, named by these after the store's
// name: the log, its shared memory and the rollback journal.
inline constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Opens `filename` (a path or a "file:" URI) with the settings every connection
// to the agent's database uses: read-write, created when missing, URI names
// allowed, no per-connection mutex, extended result codes, the busy timeout
// above and foreign keys enforced; through the store's file layer
// (store_vfs.hpp), with synchronous FULL, no checkpoint when the connection
// closes, and a checkpoint that empties the log after a commit that finds it
// past about 1 MiB: in write-ahead-log mode (which the migrations switch the
// file to) a commit costs one flush and a command's end none; once per 256
// frames of commits (some 85 runs of a job) a commit costs two more (the
// checkpoint), as does the one after it (the log started afresh). That
// checkpoint never waits: while another connection reads an older state or
// writes, it copies what it can and leaves the rest to a later commit.
// Companion files (-wal, -shm, -journal) that exist with another mode than
// the store's are given the store's; an error names the file that could not
// be. Runs no migration: callers other than `open_database` rely on the file
// having been migrated already.
[[nodiscard]] std::expected<Connection, Error> connect(const std::string& filename);

// The store `name` (a file name) in the checked folder `folder`, which is
// added to the store's file layer (add_checked_folder in store_vfs.hpp) for
// the rest of the process: from then on every connection to the store, this
// one and each later connect(path_in(*folder, name)), makes and opens the store and
// its companions inside that folder through its descriptor, whatever its
// path's names come to point at. Checks the store, logs the opening, connects
// and runs the migrations. The connection is the caller's. The check, before
// SQLite opens anything: the store and its companion files must not be
// symbolic links nor another user's (root's are accepted); a store of this
// user's that group or others may read or write is closed to 0600 (INFO, or
// WARN when they could write; the companions follow on connect). A missing
// store is made first, with mode 0600 (SQLite never makes one, or its
// companions, under the umask) and already in write-ahead-log mode: unnamed,
// and linked in under the store's name once SQLite has written its header, so
// that a crash leaves no name behind (where the folder cannot hold an unnamed
// file or link one, it is made empty in place and switched by the
// migrations).
// Errors: the refusal's text (files::TrustError, "Refusing to use {}: ..."),
// "Failed to open database connection: {}" and "Failed to run migrations: {}"
// (SQLite's text); after a failed migration nothing stays open.
[[nodiscard]] std::expected<Connection, std::string> open_database(
    std::shared_ptr<const files::CheckedFolder> folder, const std::string& name);

}  // namespace zyr::db
