#include "db/store_vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "util/file_io.hpp"

namespace zyr::db {
namespace {

constexpr const char* kName = "zyr-store";

// The checked folders and the names standing for unnamed files. Never
// destroyed: a connection may still open a file while the process exits.
struct Registry {
  struct Unnamed {
    std::string path;
    int fd;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<const files::CheckedFolder>> folders;
  std::vector<Unnamed> unnamed;
};

Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// A name of a checked folder: the folder, the name in it, and the unnamed file
// the name stands for (-1 when none).
struct Found {
  std::shared_ptr<const files::CheckedFolder> folder;
  std::string name;
  int unnamed_fd = -1;
};

std::optional<Found> look_up(const char* path) {
  if (path == nullptr) return std::nullopt;
  const std::string_view whole = path;
  const auto slash = whole.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view name = whole.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string_view folder = without_trailing_slashes(whole.substr(0, slash));
  Registry& known = registry();
  const std::scoped_lock lock(known.mutex);
  for (const auto& checked : known.folders) {
    if (without_trailing_slashes(checked->path) != folder) continue;
    Found found{checked, std::string(name)};
    for (const auto& unnamed : known.unnamed)
      if (unnamed.path == whole) found.unnamed_fd = unnamed.fd;
    return found;
  }
  return std::nullopt;
}

// The unix layer's own calls, for names outside the checked folders.
struct RealCalls {
  sqlite3_syscall_ptr open = nullptr;
  sqlite3_syscall_ptr access = nullptr;
  sqlite3_syscall_ptr stat = nullptr;
  sqlite3_syscall_ptr lstat = nullptr;
  sqlite3_syscall_ptr unlink = nullptr;
};
RealCalls real_calls;

template <typename Function>
Function* as(sqlite3_syscall_ptr call) {
  return reinterpret_cast<Function*>(call);
}

// The unix layer's "open": flags and mode as open(2) takes them.
int open_name(const char* path, int flags, int mode) {
  const auto found = look_up(path);
  if (!found) return as<int(const char*, int, int)>(real_calls.open)(path, flags, mode);
  if (found->unnamed_fd >= 0) return ::fcntl(found->unnamed_fd, F_DUPFD_CLOEXEC, 0);
  return ::openat(found->folder->fd.get(), found->name.c_str(), flags | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
}

int access_name(const char* path, int mode) {
  const auto found = look_up(path);
  if (!found) return as<int(const char*, int)>(real_calls.access)(path, mode);
  if (found->unnamed_fd >= 0) return 0;
  return ::faccessat(found->folder->fd.get(), found->name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

// In a checked folder "stat" and "lstat" alike look at the name itself.
int look_at(const Found& found, struct stat* out) {
  if (found.unnamed_fd >= 0) return ::fstat(found.unnamed_fd, out);
  return ::fstatat(found.folder->fd.get(), found.name.c_str(), out, AT_SYMLINK_NOFOLLOW);
}

int stat_name(const char* path, struct stat* out) {
  const auto found = look_up(path);
  if (!found) return as<int(const char*, struct stat*)>(real_calls.stat)(path, out);
  return look_at(*found, out);
}

int lstat_name(const char* path, struct stat* out) {
  const auto found = look_up(path);
  if (!found) return as<int(const char*, struct stat*)>(real_calls.lstat)(path, out);
  return look_at(*found, out);
}

int unlink_name(const char* path) {
  const auto found = look_up(path);
  if (!found) return as<int(const char*)>(real_calls.unlink)(path);
  return ::unlinkat(found->folder->fd.get(), found->name.c_str(), 0);
}

// The errno of this thread's last failed flush; SQLite keeps none for a
// failure at a commit (sqlite3_system_errno stays 0).
thread_local int failed_flush_errno = 0;

// The errno of the folder flush made by the last call of the unix layer on
// this thread (0 when it succeeded or none was made).
thread_local int folder_flush_errno = 0;

// The unix layer's "openDirectory", which it calls to flush the folder of a
// new log or journal (and ignores the flush's outcome) or of a removed file:
// the folder is flushed here, its outcome kept for the caller of the unix
// layer, and "cannot open" is returned, so that the unix layer flushes nothing
// more. A folder that cannot be opened is passed over, as SQLite does.
int flush_folder_of(const char* path, int* out) {
  *out = -1;
  const auto found = look_up(path);
  const files::UniqueFd folder =
      files::open_file_at(found ? found->folder->fd.get() : AT_FDCWD, found ? "." : files::folder_of(path),
                          O_RDONLY | O_DIRECTORY)
          .value_or(files::UniqueFd());
  folder_flush_errno = 0;
  if (folder.is_open()) {
    if (auto flushed = files::sync_fd(folder.get()); !flushed) folder_flush_errno = flushed.error().os_errno;
  }
  return SQLITE_CANTOPEN;
}

// A call of the unix layer whose folder flush, if it made one, failed: the
// failed flush's error.
int with_folder_flush(int rc) {
  const int failed = std::exchange(folder_flush_errno, 0);
  if (rc != SQLITE_OK || failed == 0) return rc;
  failed_flush_errno = failed;
  return SQLITE_IOERR_DIR_FSYNC;
}

// What SQLite allocates for one of our files: this header, then the unix
// layer's own file at an aligned offset.
struct StoreFile {
  sqlite3_file base;  // first: SQLite sees this part only
  sqlite3_file* real;
};

constexpr std::size_t kRealOffset = (sizeof(StoreFile) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<StoreFile*>(file)->real;
}

sqlite3_vfs* real_of(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// The unix layer stores the errno of a failed call on the file.
int last_errno_of(sqlite3_file* real) {
  int last_errno = 0;
  if (real->pMethods->xFileControl(real, SQLITE_FCNTL_LAST_ERRNO, &last_errno) != SQLITE_OK) return 0;
  return last_errno;
}

int sync_retrying(sqlite3_file* file, int flags) {
  sqlite3_file* real = real_of(file);
  folder_flush_errno = 0;
  for (;;) {
    const int rc = real->pMethods->xSync(real, flags);
    if (rc == SQLITE_OK) return with_folder_flush(rc);
    const int last_errno = last_errno_of(real);
    if (rc == SQLITE_IOERR_FSYNC && last_errno == EINTR) continue;
    failed_flush_errno = last_errno;
    return rc;
  }
}

int close_file(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xClose(real);
}

// Every other method passes the call on to the real file.
const sqlite3_io_methods kIoMethods = {
    3,
    close_file,
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
      return real_of(f)->pMethods->xRead(real_of(f), data, amount, offset);
    },
    [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
      return real_of(f)->pMethods->xWrite(real_of(f), data, amount, offset);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); },
    sync_retrying,
    [](sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); },
    [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
      return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
    },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
    },
    [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
    [](sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
    },
};

// A log that holds data was written, and so flushed with its folder, by an
// earlier connection (see the header).
bool is_written_log(const char* name, int flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_CREATE) == 0 || name == nullptr) return false;
  struct stat info {};
  return lstat_name(name, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// The real open, leaving nothing open when it fails.
int open_real(sqlite3_vfs* real, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = real->xOpen(real, name, file, flags, out_flags);
  if (rc != SQLITE_OK && file->pMethods != nullptr) {
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
  }
  return rc;
}

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* own = reinterpret_cast<StoreFile*>(file);
  own->base.pMethods = nullptr;
  own->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  own->real->pMethods = nullptr;
  sqlite3_vfs* real = real_of(vfs);
  int rc = SQLITE_CANTOPEN;
  // The log may have gone since it was looked at (a last connection of
  // another program removes it on close); then it is opened as SQLite asks.
  if (is_written_log(name, flags))
    rc = open_real(real, name, own->real, flags & ~SQLITE_OPEN_CREATE, out_flags);
  if (rc != SQLITE_OK) rc = open_real(real, name, own->real, flags, out_flags);
  if (rc == SQLITE_OK) own->base.pMethods = &kIoMethods;
  return rc;
}

// A name in a checked folder is its own full name: the unix layer's would
// resolve the links on its way, by name, at this moment.
int full_path_name(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  if (!look_up(name)) return real_of(vfs)->xFullPathname(real_of(vfs), name, size, out);
  const std::size_t length = std::strlen(name);
  if (size < 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

sqlite3_vfs make_vfs(sqlite3_vfs* real) {
  sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = kName;
  vfs.pAppData = real;
  vfs.xOpen = open_file;
  vfs.xDelete = [](sqlite3_vfs* v, const char* name, int sync_dir) {
    folder_flush_errno = 0;
    return with_folder_flush(real_of(v)->xDelete(real_of(v), name, sync_dir));
  };
  vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real_of(v)->xAccess(real_of(v), name, flags, out);
  };
  vfs.xFullPathname = full_path_name;
  vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real_of(v)->xDlOpen(real_of(v), name); };
  vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) { real_of(v)->xDlError(real_of(v), size, out); };
  vfs.xDlSym = [](sqlite3_vfs* v, void* library, const char* symbol) {
    return real_of(v)->xDlSym(real_of(v), library, symbol);
  };
  vfs.xDlClose = [](sqlite3_vfs* v, void* library) { real_of(v)->xDlClose(real_of(v), library); };
  vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
    return real_of(v)->xRandomness(real_of(v), size, out);
  };
  vfs.xSleep = [](sqlite3_vfs* v, int microseconds) { return real_of(v)->xSleep(real_of(v), microseconds); };
  vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real_of(v)->xCurrentTime(real_of(v), out); };
  vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
    return real_of(v)->xGetLastError(real_of(v), size, out);
  };
  vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
    return real_of(v)->xCurrentTimeInt64(real_of(v), out);
  };
  return vfs;
}

// The unix layer's calls that take a name, replaced for every connection of
// the process; names outside the checked folders reach the real ones.
int replace_calls(sqlite3_vfs* real) {
  const struct {
    const char* name;
    sqlite3_syscall_ptr* saved;
    sqlite3_syscall_ptr replacement;
  } kCalls[] = {
      {"open", &real_calls.open, reinterpret_cast<sqlite3_syscall_ptr>(open_name)},
      {"access", &real_calls.access, reinterpret_cast<sqlite3_syscall_ptr>(access_name)},
      {"stat", &real_calls.stat, reinterpret_cast<sqlite3_syscall_ptr>(stat_name)},
      {"lstat", &real_calls.lstat, reinterpret_cast<sqlite3_syscall_ptr>(lstat_name)},
      {"unlink", &real_calls.unlink, reinterpret_cast<sqlite3_syscall_ptr>(unlink_name)},
      {"openDirectory", nullptr, reinterpret_cast<sqlite3_syscall_ptr>(flush_folder_of)},
  };
  for (const auto& call : kCalls) {
    if (call.saved != nullptr) {
      *call.saved = real->xGetSystemCall(real, call.name);
      if (*call.saved == nullptr) return SQLITE_ERROR;
    }
    if (const int rc = real->xSetSystemCall(real, call.name, call.replacement); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The unix layer's files all carry version-3 methods, which ours forward.
int register_vfs() {
  sqlite3_vfs* real = sqlite3_vfs_find("unix");
  if (real == nullptr) return SQLITE_ERROR;
  if (const int rc = replace_calls(real); rc != SQLITE_OK) return rc;
  static sqlite3_vfs vfs = make_vfs(real);
  return sqlite3_vfs_register(&vfs, 0);
}

}  // namespace

int last_failed_flush_errno() {
  return failed_flush_errno;
}

std::expected<const char*, Error> store_vfs_name() {
  static const int registered = register_vfs();
  if (registered != SQLITE_OK) return std::unexpected(error_from_sqlite(nullptr, registered));
  return kName;
}

std::expected<void, Error> add_checked_folder(std::shared_ptr<const files::CheckedFolder> folder) {
  if (auto registered = store_vfs_name(); !registered) return std::unexpected(std::move(registered.error()));
  Registry& known = registry();
  const std::scoped_lock lock(known.mutex);
  std::erase_if(known.folders, [&](const auto& checked) {
    return without_trailing_slashes(checked->path) == without_trailing_slashes(folder->path);
  });
  known.folders.push_back(std::move(folder));
  return {};
}

Reach reach(std::string_view path) {
  const std::string whole(path);
  auto found = look_up(whole.c_str());
  if (!found) return Reach{nullptr, AT_FDCWD, whole};
  const int dir = found->folder->fd.get();
  return Reach{std::move(found->folder), dir, std::move(found->name)};
}

std::string path_in(const files::CheckedFolder& folder, std::string_view name) {
  std::string path(without_trailing_slashes(folder.path));
  path += '/';
  path += name;
  return path;
}

UnnamedFileName::UnnamedFileName(const files::CheckedFolder& folder, std::string name, int fd)
    : path_(path_in(folder, name)) {
  Registry& known = registry();
  const std::scoped_lock lock(known.mutex);
  known.unnamed.push_back(Registry::Unnamed{path_, fd});
}

UnnamedFileName::~UnnamedFileName() {
  Registry& known = registry();
  const std::scoped_lock lock(known.mutex);
  std::erase_if(known.unnamed, [&](const Registry::Unnamed& unnamed) { return unnamed.path == path_; });
}

}  // namespace zyr::db
