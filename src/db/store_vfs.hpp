#pragma once
// The file layer under every connection to the agent's store: SQLite's unix
// layer with these changes.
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
// - That flush of the folder, whose result SQLite ignores, fails the flush
//   that made it (SQLITE_IOERR_DIR_FSYNC, its errno kept as below): a commit
//   whose new log's name may not survive a power cut is not reported saved.
//   It is made once, as SQLite makes it.
// - Names in a checked folder (add_checked_folder) are reached through the
//   folder's descriptor.
//
// Everything else is passed to the unix layer unchanged: locking, shared
// memory and file modes are SQLite's own.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/checked_folder.hpp"

namespace zyr::db {

// The operating system's error number of the last flush made through this
// layer on the calling thread that failed (0 when none has): SQLite keeps none
// for a commit whose flush failed.
int last_failed_flush_errno();

// The layer's name for sqlite3_open_v2, registered (not as the default) on
// the first call. The error is SQLite's when registration failed.
[[nodiscard]] std::expected<const char*, Error> store_vfs_name();

// From this call on, every name directly inside `folder` (its path text, "/",
// then a name without "/") that SQLite's unix layer opens, creates, removes or
// looks up, in this process and by any connection, is reached through the
// folder's descriptor by the *at calls, never following a link at the name
// (openat with O_NOFOLLOW, unlinkat, fstatat and faccessat with
// AT_SYMLINK_NOFOLLOW); its full path name is the name as it is, with no link
// on the way resolved. So a name on the way that is changed meanwhile cannot
// send the store or a companion elsewhere: what is made and opened is in the
// folder that was checked. The folder stays registered for the rest of the
// process; a later one of the same path takes its place. Other names go to
// the unix layer unchanged. Registers the layer first.
[[nodiscard]] std::expected<void, Error> add_checked_folder(
    std::shared_ptr<const files::CheckedFolder> folder);

// The path by which SQLite reaches the file `name` in `folder`: the folder's
// path text, "/" and the name.
[[nodiscard]] std::string path_in(const files::CheckedFolder& folder, std::string_view name);

// How a name is reached: `dir` is a checked folder's descriptor (held by
// `folder`) and `name` the name in it, or `dir` is AT_FDCWD and `name` the
// path itself.
struct Reach {
  std::shared_ptr<const files::CheckedFolder> folder;
  int dir = -1;
  std::string name;
};
[[nodiscard]] Reach reach(std::string_view path);

// While it lives, the name `name` in the checked folder `folder` (which must
// have been added) stands for the unnamed file `fd`, which is never linked
// there by this: SQLite's opens of that name open `fd` again and its look-ups
// find that file. For SQLite to write a file before it has a name; the
// file's companions keep their own names.
class UnnamedFileName final {
 public:
  UnnamedFileName(const files::CheckedFolder& folder, std::string name, int fd);
  ~UnnamedFileName();
  UnnamedFileName(const UnnamedFileName&) = delete;
  UnnamedFileName& operator=(const UnnamedFileName&) = delete;

  // The path SQLite is to open.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zyr::db
