/*
 * Wraps the POSIX file calls the agent uses in functions that retry EINTR and return errno as
 * OsError, with UniqueFd owning each opened descriptor so an early return closes it. The path
 * forms pass AT_FDCWD to their *at counterparts, so each operation has one body. The larger
 * helpers build on these: create_folders recurses up missing parents and flushes the parent of
 * each folder it makes, rename_at recognises an interrupted rename that already took effect, and
 * read_open_file checks a file's type and size before reading it whole under a byte limit.
 */
#include "util/file_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::files {

std::string OsError::display() const {
  return os_error_text(os_errno);
}

UniqueFd::~UniqueFd() {
  // A close failure in the destructor is dropped; a caller that needs to see it calls close()
  // first.
  static_cast<void>(close());
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Self-move does nothing; otherwise the held descriptor is closed, its failure dropped, before the
// other's is taken.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    static_cast<void>(close());
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, OsError> UniqueFd::close() {
  if (fd_ < 0) return {};
  // The member is cleared before close runs, so even a failing close leaves this object empty and
  // a second close does nothing.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return std::unexpected(OsError{errno});
  return {};
}

std::expected<struct stat, OsError> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OsError{errno});
  return st;
}

std::expected<struct stat, OsError> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError{errno});
  return st;
}

std::expected<UniqueFd, OsError> open_file(const std::string& path, int flags, mode_t mode) {
  return open_file_at(AT_FDCWD, path, flags, mode);
}

std::expected<UniqueFd, OsError> open_file_at(int folder, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is added to every open, so these descriptors are not inherited across exec.
    const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
}

std::expected<struct stat, OsError> lstat_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(OsError{errno});
  return st;
}

std::expected<UniqueFd, OsError> open_for_reading(const std::string& path) {
  return open_file(path, O_RDONLY);
}

std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
}

std::expected<void, OsError> write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{errno});
    }
    // A write that accepts 0 bytes of a non-empty span would otherwise repeat forever, so it ends
    // with EIO.
    if (put == 0) return std::unexpected(OsError{EIO});
    data = data.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, OsError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) return {};
    return std::unexpected(OsError{errno});
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  static_cast<void>(::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                                      SYNC_FILE_RANGE_WRITE));
}

std::string parent_folder(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::filesystem::path(trimmed).parent_path().string();
}

std::expected<void, OsError> sync_folder(const std::string& folder) {
  return sync_folder_at(AT_FDCWD, folder);
}

std::expected<void, OsError> sync_folder_at(int folder, const std::string& name) {
  auto fd = open_file_at(folder, name, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return sync_fd(fd->get());
}

namespace {

bool is_folder(const std::string& path) {
  const auto metadata = stat_path(path);
  return metadata && S_ISDIR(metadata->st_mode);
}

}  // namespace

std::expected<void, OsError> create_folders(const std::string& folder, mode_t mode) {
  if (folder.empty()) return {};
  // Any stat result other than ENOENT decides at once: an existing folder succeeds, another kind
  // of file fails with ENOTDIR, and errors such as EACCES are returned as they are.
  if (const auto existing = stat_path(folder); existing || existing.error().os_errno != ENOENT) {
    if (!existing) return std::unexpected(existing.error());
    if (!S_ISDIR(existing->st_mode)) return std::unexpected(OsError{ENOTDIR});
    return {};
  }
  const std::string parent = parent_folder(folder);
  // Recursion ends at a parent that exists, at the empty parent of a relative name (caught by the
  // empty check), or at "/", whose parent is itself.
  if (parent != folder) {
    if (auto made = create_folders(parent, mode); !made) return made;
  }
  // Every parent exists by now, so mkdir makes only this level. For a/b/c with only a present, a/b
  // is made and a is flushed, then a/b/c is made and a/b is flushed.
  while (::mkdir(folder.c_str(), mode) != 0) {
    if (errno == EINTR) continue;
    // Made meanwhile by another writer, whose own flush follows.
    if (errno == EEXIST && is_folder(folder)) return {};
    return std::unexpected(OsError{errno});
  }
  // Flushes the folder that holds the new entry ("." for a bare name), so the new name itself
  // reaches the disk.
  return sync_folder(folder_of(folder));
}

std::string folder_of(const std::string& path) {
  const std::string folder = parent_folder(path);
  return folder.empty() ? std::string(".") : folder;
}

std::expected<UniqueFd, OsError> create_unnamed_at(int folder, const std::string& name, mode_t mode) {
  auto opened = open_file_at(folder, name, O_TMPFILE | O_RDWR, mode);
  if (opened) return opened;
  const int cause = opened.error().os_errno;
  if (cause == EOPNOTSUPP || cause == EISDIR || cause == EINVAL) return UniqueFd();
  return std::unexpected(opened.error());
}

std::expected<void, OsError> link_unnamed(int fd, int folder, const std::string& name) {
  // The /proc path names the open file itself, and AT_SYMLINK_FOLLOW makes linkat link that file
  // rather than the /proc entry.
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd);
  for (;;) {
    if (::linkat(AT_FDCWD, by_descriptor.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno == EINTR) continue;
    // ENOENT is taken as /proc being unavailable, and the AT_EMPTY_PATH form is then tried once,
    // retrying only EINTR.
    if (errno != ENOENT) return std::unexpected(OsError{errno});
    while (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) != 0) {
      if (errno != EINTR) return std::unexpected(OsError{errno});
    }
    return {};
  }
}

std::expected<void, OsError> truncate_fd(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
  return {};
}

std::expected<void, OsError> rename_path(const std::string& from, const std::string& to) {
  return rename_at(AT_FDCWD, from, to);
}

std::expected<void, OsError> rename_at(int folder, const std::string& from, const std::string& to) {
  struct stat moving {};
  // The source's identity is taken before renaming, so that a later ENOENT can be checked against
  // what now sits at `to`.
  const bool known = ::fstatat(folder, from.c_str(), &moving, AT_SYMLINK_NOFOLLOW) == 0;
  bool interrupted = false;
  while (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) {
    if (errno == EINTR) {
      interrupted = true;
      continue;
    }
    // A rename the kernel carried out before the interruption fails again
    // with ENOENT: `to` is then the file that was `from`.
    const int cause = errno;
    struct stat placed {};
    // Accepted only after at least one EINTR and when `to` has the device and inode `from` had; a
    // missing `from` with no interruption still fails with ENOENT.
    if (cause == ENOENT && interrupted && known &&
        ::fstatat(folder, to.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && same_file(placed, moving))
      return {};
    return std::unexpected(OsError{cause});
  }
  return {};
}

std::expected<void, OsError> change_mode(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
  return {};
}

std::expected<void, OsError> change_owner(int fd, uid_t owner, gid_t group) {
  while (::fchown(fd, owner, group) != 0) {
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
  return {};
}

std::expected<void, OsError> remove_path(const std::string& path) {
  return remove_at(AT_FDCWD, path);
}

std::expected<void, OsError> remove_at(int folder, const std::string& name) {
  while (::unlinkat(folder, name.c_str(), 0) != 0) {
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
  return {};
}

mode_t process_umask() {
  constexpr mode_t kUnknown = 077;
  const auto status = read_file("/proc/self/status", kOperatorFileMaxBytes);
  if (!status) return kUnknown;
  // The leading newline keeps the match to the start of a line.
  constexpr std::string_view kField = "\nUmask:";
  const auto at = status->find(kField);
  if (at == std::string::npos) return kUnknown;
  const std::size_t digits = status->find_first_not_of(" \t", at + kField.size());
  if (digits == std::string::npos) return kUnknown;
  unsigned mask = 0;
  const char* end = status->data() + status->size();
  // Parsed as octal: "Umask:\t0022" gives 022, and only the permission bits within 0777 are kept.
  if (std::from_chars(status->data() + digits, end, mask, 8).ec != std::errc{}) return kUnknown;
  return static_cast<mode_t>(mask & 0777);
}

std::string ReadFileError::display() const {
  switch (kind) {
    case Kind::Os:
      return os_error_text(os_errno);
    case Kind::NotRegularFile:
      return "not a regular file";
    case Kind::TooLarge:
      return fmt::format("larger than the limit of {} bytes", max_bytes);
  }
  return {};
}

std::expected<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                    Links links) {
  return read_file_at(AT_FDCWD, path.string(), max_bytes, links);
}

std::expected<std::string, ReadFileError> read_file_at(int folder, const std::string& name,
                                                       std::size_t max_bytes, Links links) {
  auto opened = open_to_read_at(folder, name, links);
  if (!opened)
    return std::unexpected(ReadFileError{ReadFileError::Kind::Os, opened.error().os_errno, max_bytes});
  return read_open_file(opened->get(), max_bytes);
}

std::expected<UniqueFd, OsError> open_to_read_at(int folder, const std::string& name, Links links) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer; O_NOCTTY:
  // a terminal named by mistake must not become ours.
  const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
  return open_file_at(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | no_follow);
}

std::expected<std::string, ReadFileError> read_open_file(int fd, std::size_t max_bytes) {
  using Kind = ReadFileError::Kind;
  auto failed = [max_bytes](Kind kind, int os_errno = 0) {
    return std::unexpected(ReadFileError{kind, os_errno, max_bytes});
  };
  const auto metadata = stat_fd(fd);
  if (!metadata) return failed(Kind::Os, metadata.error().os_errno);
  // A folder is reported as EISDIR, as reading it would be, rather than as not a regular file.
  if (S_ISDIR(metadata->st_mode)) return failed(Kind::Os, EISDIR);
  if (!S_ISREG(metadata->st_mode)) return failed(Kind::NotRegularFile);
  // A file already over the limit is refused before anything is allocated for it.
  if (static_cast<std::uint64_t>(metadata->st_size) > max_bytes) return failed(Kind::TooLarge);

  return or_out_of_memory(
      [&]() -> std::expected<std::string, ReadFileError> {
        std::string content;
        // Starts at the size fstat reported, so a file that did not change is read without growing
        // the string.
        content.resize(static_cast<std::size_t>(metadata->st_size));
        std::size_t filled = 0;
        // One byte past the limit tells a file that grew while it was read.
        for (;;) {
          // Once the expected size is filled, grows by at most 4096 bytes and never past max_bytes
          // + 1. A 10-byte file with a limit of 10 reads 10, grows to 11, then gets 0 for its end
          // and is trimmed back to 10.
          if (filled == content.size()) content.resize(std::min(max_bytes + 1, filled + 4096));
          if (filled == content.size()) break;
          const auto got = read_some(fd, std::span(content).subspan(filled));
          if (!got) return failed(Kind::Os, got.error().os_errno);
          if (*got == 0) break;
          filled += *got;
          // A file that grew past the limit while being read fails as TooLarge, even though its
          // size at open was within the limit.
          if (filled > max_bytes) return failed(Kind::TooLarge);
        }
        // Drops the unfilled tail, which is also what remains when the file shrank after fstat.
        content.resize(filled);
        return content;
      },
      [&] { return failed(Kind::Os, ENOMEM); });
}

}  // namespace zyr::files
