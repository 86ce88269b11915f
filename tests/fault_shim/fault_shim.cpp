// A library the tests preload (LD_PRELOAD) into the agent's binary to make the
// operating system fail one chosen file call, and to see which calls are made.
//
// Only calls on paths that start with one of the prefixes in ZYR_FAULT_PATHS
// (separated by ':'; one ending in '$' must be the whole path) count; a call on a descriptor counts by the
// path that /proc/self/fd gives it, and one relative to a folder's descriptor by that path and the name (an
// unnamed file's reads "<folder>/#<inode> (deleted)"). The calls, by the names used below:
//   open      open, open64, openat, openat64 without O_TMPFILE
//   tmpfile   the same with O_TMPFILE
//   mkdir (also mkdirat), rename (also renameat, renameat2), link (linkat), unlink (also
//   unlinkat), fsync, fdatasync, fchmod, fchown, write, read, close, ftruncate,
//   flock, copy_file_range.
// ZYR_FAULT holds rules "name:N:ERRNO" separated by ',': the Nth counted call of
// that name (every one for "*") fails with ERRNO (EIO, EINTR, ENOSPC, EDQUOT,
// EPERM, EACCES, EOPNOTSUPP, EROFS) without being made; a failed close still
// releases its descriptor, as Linux's does. ERRNO "PAUSE" holds the call
// instead: the file "<ZYR_FAULT_GATE>.reached" is created, and the call is made
// once "<ZYR_FAULT_GATE>.open" exists. ZYR_FAULT_TRACE names a file that gets
// the line "name path" for every counted call, " FAILED" (" PAUSED") appended
// where a rule struck.
//
// The agent's sanitizer runtime wants to come first; under ASan the tests set
// ASAN_OPTIONS=verify_asan_link_order=0. This library itself is built without
// sanitizers and makes its own calls as raw system calls.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxPrefixes = 8;
constexpr int kMaxRules = 8;
constexpr std::size_t kPathBytes = 4096;

enum Call {
  kOpen,
  kTmpfile,
  kMkdir,
  kRename,
  kLink,
  kUnlink,
  kFsync,
  kFdatasync,
  kFchmod,
  kFchown,
  kWrite,
  kRead,
  kClose,
  kFtruncate,
  kFlock,
  kCopyFileRange,
  kCallCount
};

constexpr const char* kCallNames[kCallCount] = {
    "open",   "tmpfile", "mkdir", "rename", "link",  "unlink",    "fsync", "fdatasync",
    "fchmod", "fchown",  "write", "read",   "close", "ftruncate", "flock", "copy_file_range"};

struct Rule {
  int call = -1;
  long nth = 0;  // 0: every call
  int error = 0;
};

struct Settings {
  bool loaded = false;
  char prefixes[kMaxPrefixes][kPathBytes] = {};
  int prefix_count = 0;
  Rule rules[kMaxRules];
  int rule_count = 0;
  int trace_fd = -1;
};

Settings settings;
std::atomic<long> counts[kCallCount];

// The "errno" of a rule that holds the call instead of failing it.
constexpr int kPause = -1;

int errno_named(const char* name) {
  if (std::strcmp(name, "PAUSE") == 0) return kPause;
  static const struct {
    const char* name;
    int value;
  } kErrnos[] = {{"EIO", EIO},     {"EINTR", EINTR},   {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                 {"EPERM", EPERM}, {"EACCES", EACCES}, {"EROFS", EROFS},   {"EOPNOTSUPP", EOPNOTSUPP}};
  for (const auto& entry : kErrnos) {
    if (std::strcmp(entry.name, name) == 0) return entry.value;
  }
  return EIO;
}

int call_named(const char* name, std::size_t length) {
  for (int i = 0; i < kCallCount; ++i) {
    if (std::strlen(kCallNames[i]) == length && std::strncmp(kCallNames[i], name, length) == 0) return i;
  }
  return -1;
}

void parse_rule(const char* text, std::size_t length) {
  if (settings.rule_count == kMaxRules) return;
  char rule[128] = {};
  if (length >= sizeof rule) return;
  std::memcpy(rule, text, length);
  char* first = std::strchr(rule, ':');
  if (first == nullptr) return;
  char* second = std::strchr(first + 1, ':');
  if (second == nullptr) return;
  *second = '\0';
  Rule& parsed = settings.rules[settings.rule_count];
  parsed.call = call_named(rule, static_cast<std::size_t>(first - rule));
  parsed.nth = std::strcmp(first + 1, "*") == 0 ? 0 : std::strtol(first + 1, nullptr, 10);
  parsed.error = errno_named(second + 1);
  if (parsed.call >= 0) ++settings.rule_count;
}

void load() {
  if (settings.loaded) return;
  settings.loaded = true;
  if (const char* paths = std::getenv("ZYR_FAULT_PATHS")) {
    const char* start = paths;
    while (*start != '\0' && settings.prefix_count < kMaxPrefixes) {
      const char* end = std::strchr(start, ':');
      const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start);
      if (length > 0 && length < kPathBytes)
        std::memcpy(settings.prefixes[settings.prefix_count++], start, length);
      if (end == nullptr) break;
      start = end + 1;
    }
  }
  if (const char* rules = std::getenv("ZYR_FAULT")) {
    const char* start = rules;
    for (;;) {
      const char* end = std::strchr(start, ',');
      parse_rule(start, end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start));
      if (end == nullptr) break;
      start = end + 1;
    }
  }
  if (const char* trace = std::getenv("ZYR_FAULT_TRACE")) {
    settings.trace_fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
}

__attribute__((constructor)) void load_at_start() {
  load();
}

bool matches(const char* path) {
  if (path == nullptr) return false;
  for (int i = 0; i < settings.prefix_count; ++i) {
    const char* prefix = settings.prefixes[i];
    std::size_t length = std::strlen(prefix);
    const bool exact = prefix[length - 1] == '$';
    if (exact) --length;
    if (std::strncmp(path, prefix, length) == 0 && (!exact || path[length] == '\0')) return true;
  }
  return false;
}

// The path a descriptor refers to, into `buffer`.
const char* path_of_fd(int fd, char* buffer) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long length = syscall(SYS_readlinkat, AT_FDCWD, link, buffer, kPathBytes - 1);
  if (length < 0) return nullptr;
  buffer[length] = '\0';
  return buffer;
}

// `name` relative to the folder `dirfd`, into `buffer`; "." is the folder's own path.
const char* path_at(int dirfd, const char* name, char* buffer) {
  if (name == nullptr) return nullptr;
  if (name[0] == '/' || dirfd == AT_FDCWD) return name;
  if (std::strcmp(name, ".") == 0) return path_of_fd(dirfd, buffer);
  char folder[kPathBytes];
  if (path_of_fd(dirfd, folder) == nullptr) return nullptr;
  const int length = std::snprintf(buffer, kPathBytes, "%s/%s", folder, name);
  return length > 0 && static_cast<std::size_t>(length) < kPathBytes ? buffer : nullptr;
}

// Tells the test that a paused call was reached and waits until it lets the
// call go on.
void hold() {
  const char* gate = std::getenv("ZYR_FAULT_GATE");
  if (gate == nullptr) return;
  char reached[kPathBytes];
  char open[kPathBytes];
  std::snprintf(reached, sizeof reached, "%s.reached", gate);
  std::snprintf(open, sizeof open, "%s.open", gate);
  const long fd = syscall(SYS_openat, AT_FDCWD, reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) syscall(SYS_close, fd);
  struct stat info {};
  while (syscall(SYS_newfstatat, AT_FDCWD, open, &info, 0) != 0) {
    const struct timespec pause = {0, 1'000'000};
    syscall(SYS_nanosleep, &pause, nullptr);
  }
}

// Counts a call on `path` and returns the errno it must fail with, or 0.
int judge(Call call, const char* path) {
  load();
  if (!matches(path)) return 0;
  const long nth = counts[call].fetch_add(1) + 1;
  int error = 0;
  for (int i = 0; i < settings.rule_count; ++i) {
    const Rule& rule = settings.rules[i];
    if (rule.call == call && (rule.nth == 0 || rule.nth == nth)) error = rule.error;
  }
  if (settings.trace_fd >= 0) {
    const char* mark = error == kPause ? " PAUSED" : error != 0 ? " FAILED" : "";
    char line[kPathBytes + 64];
    const int length = std::snprintf(line, sizeof line, "%s %s%s\n", kCallNames[call], path, mark);
    if (length > 0) syscall(SYS_write, settings.trace_fd, line, static_cast<std::size_t>(length));
  }
  if (error == kPause) {
    hold();
    return 0;
  }
  return error;
}

int judge_fd(Call call, int fd) {
  char buffer[kPathBytes];
  return judge(call, path_of_fd(fd, buffer));
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real_##name = real<decltype(&::name)>(#name)

// The mode argument of an open that creates a file, as `mode`.
#define TAKE_MODE(flags, mode)   \
  mode_t mode = 0;               \
  if (has_mode(flags)) {         \
    va_list args;                \
    va_start(args, flags);       \
    mode = va_arg(args, mode_t); \
    va_end(args);                \
  }

int fail(int error) {
  errno = error;
  return -1;
}

bool has_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

Call open_call(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE ? kTmpfile : kOpen;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  TAKE_MODE(flags, mode);
  REAL(open);
  if (const int error = judge(open_call(flags), path)) return fail(error);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  TAKE_MODE(flags, mode);
  REAL(open64);
  if (const int error = judge(open_call(flags), path)) return fail(error);
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  TAKE_MODE(flags, mode);
  REAL(openat);
  char buffer[kPathBytes];
  if (const int error = judge(open_call(flags), path_at(dirfd, path, buffer))) return fail(error);
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  TAKE_MODE(flags, mode);
  REAL(openat64);
  char buffer[kPathBytes];
  if (const int error = judge(open_call(flags), path_at(dirfd, path, buffer))) return fail(error);
  return real_openat64(dirfd, path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (const int error = judge(kMkdir, path)) return fail(error);
  return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  char buffer[kPathBytes];
  if (const int error = judge(kMkdir, path_at(dirfd, path, buffer))) return fail(error);
  return real_mkdirat(dirfd, path, mode);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (const int error = judge(kRename, matches(from) ? from : to)) return fail(error);
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  char buffer[kPathBytes];
  if (const int error = judge(kRename, path_at(from_dir, from, buffer))) return fail(error);
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL(renameat2);
  char buffer[kPathBytes];
  if (const int error = judge(kRename, path_at(from_dir, from, buffer))) return fail(error);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  REAL(linkat);
  char buffer[kPathBytes];
  if (const int error = judge(kLink, path_at(to_dir, to, buffer))) return fail(error);
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  if (const int error = judge(kUnlink, path)) return fail(error);
  return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  char buffer[kPathBytes];
  if (const int error = judge(kUnlink, path_at(dirfd, path, buffer))) return fail(error);
  return real_unlinkat(dirfd, path, flags);
}

int fsync(int fd) {
  REAL(fsync);
  if (const int error = judge_fd(kFsync, fd)) return fail(error);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (const int error = judge_fd(kFdatasync, fd)) return fail(error);
  return real_fdatasync(fd);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (const int error = judge_fd(kFchmod, fd)) return fail(error);
  return real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL(fchown);
  if (const int error = judge_fd(kFchown, fd)) return fail(error);
  return real_fchown(fd, owner, group);
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  if (const int error = judge_fd(kWrite, fd)) return fail(error);
  return real_write(fd, data, size);
}

ssize_t read(int fd, void* data, size_t size) {
  REAL(read);
  if (const int error = judge_fd(kRead, fd)) return fail(error);
  return real_read(fd, data, size);
}

int close(int fd) {
  REAL(close);
  const int error = judge_fd(kClose, fd);
  const int closed = real_close(fd);
  return error != 0 ? fail(error) : closed;
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  if (const int error = judge_fd(kFtruncate, fd)) return fail(error);
  return real_ftruncate(fd, length);
}

int flock(int fd, int operation) {
  REAL(flock);
  if (const int error = judge_fd(kFlock, fd)) return fail(error);
  return real_flock(fd, operation);
}

ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t size,
                        unsigned int flags) {
  REAL(copy_file_range);
  if (const int error = judge_fd(kCopyFileRange, out)) return fail(error);
  return real_copy_file_range(in, in_offset, out, out_offset, size, flags);
}

}  // extern "C"
