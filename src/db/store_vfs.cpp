#include "db/store_vfs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

#include <sqlite3.h>

namespace zyr::db {
namespace {

constexpr const char* kName = "zyr-store";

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

// The errno of this thread's last failed flush; SQLite keeps none for a
// failure at a commit (sqlite3_system_errno stays 0).
thread_local int failed_flush_errno = 0;

// The unix layer stores the errno of a failed call on the file.
int last_errno_of(sqlite3_file* real) {
  int last_errno = 0;
  if (real->pMethods->xFileControl(real, SQLITE_FCNTL_LAST_ERRNO, &last_errno) != SQLITE_OK) return 0;
  return last_errno;
}

int sync_retrying(sqlite3_file* file, int flags) {
  sqlite3_file* real = real_of(file);
  for (;;) {
    const int rc = real->pMethods->xSync(real, flags);
    if (rc == SQLITE_OK) return rc;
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
  return ::lstat(name, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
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

sqlite3_vfs make_vfs(sqlite3_vfs* real) {
  sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = kName;
  vfs.pAppData = real;
  vfs.xOpen = open_file;
  vfs.xDelete = [](sqlite3_vfs* v, const char* name, int sync_dir) {
    return real_of(v)->xDelete(real_of(v), name, sync_dir);
  };
  vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real_of(v)->xAccess(real_of(v), name, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
    return real_of(v)->xFullPathname(real_of(v), name, size, out);
  };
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

// The unix layer's files all carry version-3 methods, which ours forward.
int register_vfs() {
  sqlite3_vfs* real = sqlite3_vfs_find("unix");
  if (real == nullptr) return SQLITE_ERROR;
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

}  // namespace zyr::db
