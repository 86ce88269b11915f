#pragma once
// The agent's one seam to the operating system's file calls: an owned
// descriptor, whole writes, bounded whole-file reads and the few metadata calls
// the file handlers make. EINTR is retried everywhere; a failed call is an
// OsError, which keeps the errno for callers that branch on it.
// Replacing a file durably lives beside it, in util/replace_file.hpp.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zyr::files {

// A failed system call of the file layer (or of util/process): its errno.
struct OsError {
  int os_errno = 0;

  // The operating system's text: "No such file or directory (os error 2)".
  std::string display() const;
  bool operator==(const OsError&) const = default;
};

// An open file descriptor, closed on destruction. Move-only.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now and reports close(2)'s failure; closing what is not open
  // succeeds. EINTR counts as closed: Linux releases the descriptor whatever
  // close returns, so it is never retried. Either way it is released.
  [[nodiscard]] std::expected<void, OsError> close();

 private:
  int fd_ = -1;
};

// stat(2), following symbolic links; fstat(2).
[[nodiscard]] std::expected<struct stat, OsError> stat_path(const std::string& path);
[[nodiscard]] std::expected<struct stat, OsError> stat_fd(int fd);

// open(2) with `flags` (O_CLOEXEC is always added) and, when creating, `mode`.
[[nodiscard]] std::expected<UniqueFd, OsError> open_file(const std::string& path, int flags, mode_t mode = 0);

// The forms of the calls of this layer that name a file relative to the folder
// `folder`, a directory descriptor (O_PATH will do) or AT_FDCWD: what the
// agent writes in a folder it has checked goes through that folder's
// descriptor (util/checked_folder.hpp), never through its path again.
// openat(2), as open_file; fstatat(2) without following a link at `name`.
[[nodiscard]] std::expected<UniqueFd, OsError> open_file_at(int folder, const std::string& name, int flags,
                                                            mode_t mode = 0);
[[nodiscard]] std::expected<struct stat, OsError> lstat_at(int folder, const std::string& name);

[[nodiscard]] std::expected<UniqueFd, OsError> open_for_reading(const std::string& path);

// One read(2) of up to `buffer.size()` bytes; 0 means end of file.
[[nodiscard]] std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buffer);

// Writes every byte, repeating short and interrupted writes; a write that
// accepts nothing fails with EIO.
[[nodiscard]] std::expected<void, OsError> write_all(int fd, std::span<const char> data);
[[nodiscard]] inline std::expected<void, OsError> write_all(int fd, std::string_view text) {
  return write_all(fd, std::span<const char>(text.data(), text.size()));
}

// fsync(2). A file that cannot be flushed by its nature (EINVAL: a pipe, a
// device, some file systems' folders) counts as flushed.
[[nodiscard]] std::expected<void, OsError> sync_fd(int fd);

// Asks the kernel to start writing `length` bytes from `offset` of `fd` to
// disk without waiting, so that a later sync_fd has less left to do. Only a
// hint: what it cannot do is left to sync_fd, which reports any failure.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// A file written from its start, handed to the disk stretch by stretch as the
// bytes come (start_writeback), so that the flush before a rename waits for
// the last stretch only instead of the whole file.
class Writeback final {
 public:
  static constexpr std::uint64_t kStretchBytes = std::uint64_t{8} << 20;

  explicit Writeback(int fd) : fd_(fd) {}
  // `bytes` more were written after the ones reported before.
  void wrote(std::uint64_t bytes) noexcept {
    written_ += bytes;
    if (written_ - handed_ < kStretchBytes) return;
    start_writeback(fd_, handed_, written_ - handed_);
    handed_ = written_;
  }

 private:
  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t handed_ = 0;
};

// The folder that holds `path` ("" for a bare file name); trailing slashes
// are not a level of their own, so "out/new/" is held by "out".
std::string parent_folder(const std::string& path);

// The folder that holds `path`, as parent_folder does, but "." for a bare file
// name: a folder to open.
std::string folder_of(const std::string& path);

// Creates `folder` and every missing ancestor with `mode` (the umask applies);
// an existing folder is fine. The parent of each folder created is flushed, so
// that the new folders survive a power cut together with what is then put
// into them.
[[nodiscard]] std::expected<void, OsError> create_folders(const std::string& folder, mode_t mode = 0777);

// Opens `folder` and flushes it (sync_fd): the names just made in it reach the
// disk. sync_folder_at opens `name` in `folder` ("." for `folder` itself).
[[nodiscard]] std::expected<void, OsError> sync_folder(const std::string& folder);
[[nodiscard]] std::expected<void, OsError> sync_folder_at(int folder, const std::string& name);

// A new unnamed (O_TMPFILE) file, open for reading and writing, in the folder
// `name` of `folder` (as open_file_at), made with `mode` under the umask. An
// empty descriptor where that folder cannot hold unnamed files: its file
// system does not offer them (EOPNOTSUPP, EINVAL), or the kernel reads
// O_TMPFILE as O_DIRECTORY (EISDIR). Any other failure is an OsError.
[[nodiscard]] std::expected<UniqueFd, OsError> create_unnamed_at(int folder, const std::string& name,
                                                                 mode_t mode);

// Links the unnamed (O_TMPFILE) file `fd` in as `name` in the folder `folder`
// (a descriptor, or AT_FDCWD for a path); linkat(2) never follows a link at
// `name` nor replaces anything there (EEXIST). Through /proc/self/fd, or
// without /proc through the descriptor itself, for a process allowed to
// (CAP_DAC_READ_SEARCH).
[[nodiscard]] std::expected<void, OsError> link_unnamed(int fd, int folder, const std::string& name);

// ftruncate(2) to length 0.
[[nodiscard]] std::expected<void, OsError> truncate_fd(int fd);

// rename(2), fchmod(2), fchown(2), unlink(2). A rename that was interrupted
// after it took effect succeeds.
[[nodiscard]] std::expected<void, OsError> rename_path(const std::string& from, const std::string& to);
[[nodiscard]] std::expected<void, OsError> change_mode(int fd, mode_t mode);
[[nodiscard]] std::expected<void, OsError> change_owner(int fd, uid_t owner, gid_t group);
[[nodiscard]] std::expected<void, OsError> remove_path(const std::string& path);
// renameat(2) and unlinkat(2) of names in `folder`, as rename_path and remove_path.
[[nodiscard]] std::expected<void, OsError> rename_at(int folder, const std::string& from,
                                                     const std::string& to);
[[nodiscard]] std::expected<void, OsError> remove_at(int folder, const std::string& name);

// This process's file mode creation mask, read without changing it (the
// umask(2) call would, for a moment, for every thread). 077 where the kernel
// does not tell it: nothing is ever made looser than it would be.
mode_t process_umask();

// True when both describe the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads of files an operator names (the configuration, the PID file) stop here.
inline constexpr std::size_t kOperatorFileMaxBytes = std::size_t{1} << 20;

// Why read_file failed.
struct ReadFileError {
  enum class Kind {
    Os,              // a system call failed: `os_errno` (EISDIR for a folder)
    NotRegularFile,  // a device, a FIFO, a socket
    TooLarge,        // more than `max_bytes`
  };
  Kind kind = Kind::Os;
  int os_errno = 0;
  std::size_t max_bytes = 0;

  // The operating system's text ("No such file or directory (os error 2)"),
  // "not a regular file", or "larger than the limit of {} bytes".
  std::string display() const;
};

// Whether a symbolic link in the last component of a path is followed.
enum class Links { Follow, Refuse };

// The whole content of the regular file at `path`, at most `max_bytes`; a
// symbolic link at `path` is followed, or refused with ELOOP (O_NOFOLLOW).
// Anything else fails at once without reading: opening never waits for a
// FIFO's writer, and a device is never read.
[[nodiscard]] std::expected<std::string, ReadFileError> read_file(const std::filesystem::path& path,
                                                                  std::size_t max_bytes,
                                                                  Links links = Links::Follow);
// The same for `name` in the folder `folder` (see open_file_at).
[[nodiscard]] std::expected<std::string, ReadFileError> read_file_at(int folder, const std::string& name,
                                                                     std::size_t max_bytes,
                                                                     Links links = Links::Follow);

// The two steps of read_file_at, for a caller that judges the file it opened
// before reading it: the open, never waiting for a FIFO's writer nor taking a
// terminal as this process's own (a link at `name` followed or refused with
// ELOOP), then the whole content of the open file `fd`, refused as read_file
// refuses it.
[[nodiscard]] std::expected<UniqueFd, OsError> open_to_read_at(int folder, const std::string& name,
                                                               Links links);
[[nodiscard]] std::expected<std::string, ReadFileError> read_open_file(int fd, std::size_t max_bytes);

}  // namespace zyr::files
