#include "db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/migrations.hpp"
#include "db/store_vfs.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/text.hpp"
#include "util/trusted_path.hpp"
#include "util/uuid.hpp"

namespace zyr::db {
namespace {

constexpr std::string_view kTarget = "zyr_agent::db";

// The library runs in multi-thread mode: a connection belongs to one thread at
// a time, so it needs no mutex of its own.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// A commit flushes the log once; every commit is as durable as the files the
// agent delivers. SQLite reads the schema for this pragma: on a file that is
// not a database it fails as every statement will, and the migrations report
// that with their own text.
std::expected<void, Error> flush_every_commit(Connection& connection) {
  auto set = connection.exec("PRAGMA synchronous = FULL");
  if (!set && (set.error().code & 0xff) == SQLITE_NOTADB) return {};
  return set;
}

// SQLite gives a companion file (log, shared memory, rollback journal) the
// store's mode when it creates one, but one that outlived a change of the
// store's mode keeps its old one. Changed by name without following a link
// (through the checked folder that holds the store): opening and closing a
// descriptor here would drop the locks that other connections of this process
// hold on the file.
std::expected<void, Error> match_companion_modes(Connection& connection) {
  const char* store = sqlite3_db_filename(connection.native_handle(), "main");
  if (store == nullptr || *store == '\0') return {};
  const Reach at = reach(store);
  const int links = at.folder ? AT_SYMLINK_NOFOLLOW : 0;
  struct stat store_info {};
  if (::fstatat(at.dir, at.name.c_str(), &store_info, links) != 0) return {};
  const mode_t wanted = store_info.st_mode & 0777;
  for (const char* suffix : kCompanionSuffixes) {
    const std::string companion = at.name + suffix;
    struct stat info {};
    if (::fstatat(at.dir, companion.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & 07777) == wanted)
      continue;
    if (::fchmodat(at.dir, companion.c_str(), wanted, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(
          Error{SQLITE_CANTOPEN, fmt::format("{}{}: {}", store, suffix, os_error_text(errno))});
  }
  return {};
}

// Frames in the log after which a commit copies the log into the file and
// empties it (about 1 MiB of 4 KiB pages).
constexpr int kCheckpointFrames = 256;

// Replaces SQLite's automatic checkpoint, which copies the log into the file
// but leaves it whole: the record of what was copied lives in shared memory,
// which the first connection of a process rebuilds from the log as if nothing
// had been. With one command per process the log would never be rewritten
// from its start, and every commit after the 1000th frame would copy all of
// it again (two more flushes each). Truncating it after the copy lets the next
// commit start it afresh. The commit has happened whatever the checkpoint
// does, so its outcome is not the commit's, and it never waits: without a
// busy handler, one that meets a reader (an operator's shell inside BEGIN) or
// another writer copies what it can and leaves the rest of the log to a later
// commit, the first after the reader has gone.
int checkpoint_large_log(void*, sqlite3* handle, const char* schema, int frames) {
  if (frames < kCheckpointFrames) return SQLITE_OK;
  (void)sqlite3_busy_timeout(handle, 0);
  (void)sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  (void)sqlite3_busy_timeout(handle, static_cast<int>(kBusyTimeout.count()));
  return SQLITE_OK;
}

// The companions' modes come first: the pragma after them opens the log.
std::expected<void, Error> configure(Connection& connection) {
  if (auto set = connection.set_busy_timeout(kBusyTimeout); !set) return set;
  if (auto set = connection.enable_foreign_keys(); !set) return set;
  if (auto set = connection.disable_checkpoint_on_close(); !set) return set;
  sqlite3_wal_hook(connection.native_handle(), checkpoint_large_log, nullptr);
  if (auto set = match_companion_modes(connection); !set) return set;
  return flush_every_commit(connection);
}

// The store and its companions before SQLite opens any of them: none may be
// a link or another user's; a store that others may read or write is closed
// to them (its companions follow its mode on connect).
std::expected<void, std::string> secure_store(const files::CheckedFolder& folder, const std::string& name) {
  using files::Closing;
  using files::Links;
  if (auto checked = files::secure_own_file_in(folder, name, Closing::All, Links::Refuse, kTarget); !checked)
    return std::unexpected(checked.error().display());
  for (const char* suffix : kCompanionSuffixes) {
    if (auto checked =
            files::secure_own_file_in(folder, name + suffix, Closing::None, Links::Refuse, kTarget);
        !checked)
      return std::unexpected(checked.error().display());
  }
  return {};
}

// What the store's opening reports when a call that makes the store fails.
std::string failed_to_open(const std::string& store, const files::OsError& error) {
  return fmt::format("Failed to open database connection: {}: {}", store, error.display());
}

// The empty store of the old form, where the folder cannot hold an unnamed
// file: SQLite switches it to the log through a rollback journal. Made here
// first, it is 0600 whatever the umask (SQLite would make it 0644 under the
// umask, and its companions alike). A crash leaves it empty, a store that the
// next opening migrates.
std::expected<void, std::string> create_empty_store(const files::CheckedFolder& folder,
                                                    const std::string& name, const std::string& store) {
  auto made =
      files::open_file_at(folder.fd.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
  if (!made && made.error().os_errno == EEXIST) return {};
  if (!made) return std::unexpected(failed_to_open(store, made.error()));
  if (auto changed = files::change_mode(made->get(), 0600); !changed)
    return std::unexpected(failed_to_open(store, changed.error()));
  return {};
}

// Gives the new file at `path` the log's header. Its one write goes without a
// rollback journal: the file holds nothing that a crash could lose, and one
// cut short is never linked in.
std::expected<void, Error> write_log_header(const std::string& path) {
  auto vfs = store_vfs_name();
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  auto connection = Connection::open(path, kOpenFlags, *vfs);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return connection->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL");
}

// A new, unnamed file in `folder`, 0600 whatever the umask; an empty
// descriptor where the folder cannot hold one.
std::expected<files::UniqueFd, files::OsError> create_unnamed(const files::CheckedFolder& folder) {
  auto made = files::create_unnamed_at(folder.fd.get(), ".", 0600);
  if (!made || !made->is_open()) return made;
  if (auto changed = files::change_mode(made->get(), 0600); !changed) return std::unexpected(changed.error());
  return made;
}

// A new store is made unnamed in its folder and linked in under the store's
// name once SQLite has given it the log's header (written through a name that
// stands for the file and is never made), so no connection ever sees it in
// another mode, its creation costs one flush instead of the rollback
// journal's four (journal, folder, journal, store), and a crash at any point
// leaves either nothing or the whole store with its header. Its name is made
// durable with the log's first commit, which flushes the folder. Only a store
// that is missing is made here, so no lock of another connection of this
// process is dropped; one that another program links in first is used as it
// is. Where the folder cannot hold an unnamed file or link one, the store is
// made empty in place.
std::expected<void, std::string> create_private_store(const files::CheckedFolder& folder,
                                                      const std::string& name, const std::string& store) {
  if (const auto existing = files::lstat_at(folder.fd.get(), name);
      existing || existing.error().os_errno != ENOENT)
    return {};
  auto unnamed = create_unnamed(folder);
  if (!unnamed) return std::unexpected(failed_to_open(store, unnamed.error()));
  if (!unnamed->is_open()) return create_empty_store(folder, name, store);
  std::expected<void, Error> header;
  {
    const UnnamedFileName stand_in(folder, fmt::format("{}.new-{}", name, uuid::new_v4()), unnamed->get());
    header = write_log_header(stand_in.path());
  }
  if (!header)
    return std::unexpected(fmt::format("Failed to open database connection: {}", header.error().display()));
  auto linked = files::link_unnamed(unnamed->get(), folder.fd.get(), name);
  if (linked || linked.error().os_errno == EEXIST) return {};
  return create_empty_store(folder, name, store);
}

}  // namespace

std::expected<Connection, Error> connect(const std::string& filename) {
  return or_out_of_memory(
      [&]() -> std::expected<Connection, Error> {
        auto vfs = store_vfs_name();
        if (!vfs) return std::unexpected(std::move(vfs.error()));
        auto connection = Connection::open(filename, kOpenFlags, *vfs);
        if (!connection) return connection;
        if (auto set = configure(*connection); !set) return std::unexpected(std::move(set.error()));
        return connection;
      },
      [] { return std::unexpected(out_of_memory_error()); });
}

std::expected<Connection, std::string> open_database(std::shared_ptr<const files::CheckedFolder> folder,
                                                     const std::string& name) {
  return or_out_of_memory(
      [&]() -> std::expected<Connection, std::string> {
        const std::string store = path_in(*folder, name);
        if (auto added = add_checked_folder(folder); !added)
          return std::unexpected(
              fmt::format("Failed to open database connection: {}", added.error().display()));
        if (auto secured = secure_store(*folder, name); !secured)
          return std::unexpected(std::move(secured.error()));
        log::info(kTarget, "Opening database connection at {}", text::quote_debug(store));
        if (auto created = create_private_store(*folder, name, store); !created)
          return std::unexpected(std::move(created.error()));
        auto connection = connect(store);
        if (!connection) {
          return std::unexpected(
              fmt::format("Failed to open database connection: {}", connection.error().display()));
        }
        // On failure the connection closes when it goes out of scope here.
        if (auto migrated = run_migrations(*connection); !migrated) {
          return std::unexpected(fmt::format("Failed to run migrations: {}", migrated.error().display()));
        }
        return std::move(*connection);
      },
      [] { return std::unexpected(out_of_memory_error().display()); });
}

}  // namespace zyr::db
