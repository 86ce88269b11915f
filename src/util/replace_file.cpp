#include "util/replace_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace zyr::files {
namespace {

using Kind = ReplaceError::Kind;
using Step = ReplaceError::Step;

// Linux's own limit on links followed in one path resolution.
constexpr int kMaxLinkHops = 40;
// Room left in a file name for the temporary's prefix and suffix.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kNameAttempts = 16;

std::unexpected<ReplaceError> os_failure(Step step, int os_errno) {
  return std::unexpected(ReplaceError{Kind::Os, step, os_errno, {}});
}

std::string folder_of(const std::string& path) {
  const std::string folder = parent_folder(path);
  return folder.empty() ? std::string(".") : folder;
}

// The kernel's protected-symlinks rule (fs.protected_symlinks): in a sticky,
// world-writable folder only links of the follower or of the folder's owner
// are followed, so another user cannot aim our writes at a file of their choice.
bool may_follow(const struct stat& link, const struct stat& folder) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

std::expected<std::string, int> read_link(const std::string& link) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The file that writing through `path` reaches: links in the last component
// are followed, also to a target that does not exist yet, as open(O_CREAT) does.
std::expected<std::string, ReplaceError> resolve_links(std::string path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    const std::string folder = folder_of(path);
    struct stat holder {};
    if (::stat(folder.c_str(), &holder) != 0) return os_failure(Step::Open, errno);
    if (!may_follow(link, holder))
      return std::unexpected(ReplaceError{Kind::UnsafeLink, Step::Open, 0, path});
    auto target = read_link(path);
    if (!target) return os_failure(Step::Open, target.error());
    path = target->starts_with('/') ? std::move(*target) : (std::filesystem::path(folder) / *target).string();
  }
  return os_failure(Step::Open, ELOOP);
}

std::uint64_t random_suffix() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // Without kernel randomness the name need only differ from its siblings;
  // O_EXCL refuses a collision and another name is tried.
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return ticks ^ (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::getpid());
}

std::string temporary_name(const std::string& target) {
  std::string name = std::filesystem::path(target).filename().string();
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  const std::string folder = parent_folder(target);
  const std::string file = fmt::format(".{}.zyr-tmp-{:016x}", name, random_suffix());
  return folder.empty() ? file : (std::filesystem::path(folder) / file).string();
}

// A new sibling, opened exclusively with `mode` from the start: no other
// process can open it with wider rights than the final file will have.
std::expected<std::pair<UniqueFd, std::string>, int> create_sibling(const std::string& target, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temporary = temporary_name(target);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{UniqueFd(fd), std::move(temporary)};
    if ((errno == EEXIST || errno == EINTR) && attempt + 1 < kNameAttempts) continue;
    return std::unexpected(errno);
  }
}

std::expected<void, int> sync_folder(const std::string& folder) {
  auto fd = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return sync_fd(fd->get());
}

bool refused_by_folder(int os_errno) {
  return os_errno == EACCES || os_errno == EPERM;
}

// The end of every replacement: the old file's mode and owner (when there
// was one), the flush of the bytes, the close, the rename over `target` and
// the flush of its folder. `renamed` turns true once the rename is done.
std::expected<void, ReplaceError> put_in_place(UniqueFd& file, const std::string& temporary,
                                               const std::string& target,
                                               const std::optional<struct stat>& old, bool& renamed) {
  if (old) {
    // Only a privileged process may give a file away; for everyone else the
    // old owner is already the caller. The mode is set after the owner, whose
    // change may clear the set-id bits.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(file.get(), old->st_uid, old->st_gid);
    }
    if (::fchmod(file.get(), old->st_mode & 07777) != 0) return os_failure(Step::Write, errno);
  }
  if (auto synced = sync_fd(file.get()); !synced) return os_failure(Step::Write, synced.error());
  // close(2) can report a write error that the writes themselves did not.
  if (const int failed = file.close(); failed != 0) return os_failure(Step::Write, failed);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_failure(Step::Rename, errno);
  renamed = true;
  // The new name reaches the disk only with the folder's own flush.
  if (auto synced = sync_folder(folder_of(target)); !synced) return os_failure(Step::Rename, synced.error());
  return {};
}

}  // namespace

std::string ReplaceError::text() const {
  switch (kind) {
    case Kind::Os:
      return os_error_text(os_errno);
    case Kind::SameFile:
      return "the destination is the source file";
    case Kind::UnsafeLink:
      return fmt::format(
          "refusing to follow symbolic link {}: it belongs to another user and lies in a sticky, "
          "world-writable folder",
          link);
  }
  return {};
}

FileReplacement::FileReplacement(UniqueFd file, std::string temporary, std::string target,
                                 std::optional<struct stat> old)
    : file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)), old_(old) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::exchange(other.temporary_, {})),
      target_(std::move(other.target_)),
      old_(other.old_),
      committed_(std::exchange(other.committed_, true)) {}

FileReplacement::~FileReplacement() {
  static_cast<void>(file_.close());
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<FileReplacement, ReplaceError> FileReplacement::begin(const std::string& destination,
                                                                    const ReplaceOptions& options) {
  if (destination.empty()) return os_failure(Step::Open, ENOENT);
  if (destination.back() == '/') return os_failure(Step::Open, EISDIR);
  auto target = resolve_links(destination);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string name = std::filesystem::path(*target).filename().string();
  if (name.empty() || name == "." || name == "..") return os_failure(Step::Open, EISDIR);
  if (options.create_missing_folders) {
    if (const std::string folder = parent_folder(*target); !folder.empty()) {
      if (auto created = create_folders(folder); !created) return os_failure(Step::Open, created.error());
    }
  }

  std::optional<struct stat> old;
  UniqueFd writable;
  if (auto existing = stat_path(*target); existing) {
    if (S_ISDIR(existing->st_mode)) return os_failure(Step::Open, EISDIR);
    if (options.source && same_file(*existing, *options.source))
      return std::unexpected(ReplaceError{Kind::SameFile, Step::Open, 0, {}});
    // A file we may not write stays as it is, even where the folder would let
    // a rename replace it. A running program (ETXTBSY) can only be replaced.
    auto opened = open_file(*target, O_WRONLY | O_NOFOLLOW | O_NOCTTY);
    if (!opened && opened.error() != ETXTBSY) return os_failure(Step::Open, opened.error());
    if (opened) {
      writable = std::move(*opened);
      auto metadata = stat_fd(writable.get());
      if (!metadata) return os_failure(Step::Open, metadata.error());
      existing = *metadata;
    }
    old = *existing;
    if (!S_ISREG(existing->st_mode)) {
      if (!writable.is_open()) return os_failure(Step::Open, ETXTBSY);
      return FileReplacement(std::move(writable), {}, std::move(*target), old);
    }
  } else if (existing.error() != ENOENT) {
    return os_failure(Step::Open, existing.error());
  }

  auto sibling = create_sibling(*target, old ? 0600 : options.new_file_mode);
  if (!sibling) {
    if (!refused_by_folder(sibling.error()) || !writable.is_open())
      return os_failure(Step::Open, sibling.error());
    int truncated = 0;
    do {
      truncated = ::ftruncate(writable.get(), 0);
    } while (truncated != 0 && errno == EINTR);
    if (truncated != 0) return os_failure(Step::Open, errno);
    return FileReplacement(std::move(writable), {}, std::move(*target), old);
  }
  return FileReplacement(std::move(sibling->first), std::move(sibling->second), std::move(*target), old);
}

std::expected<void, ReplaceError> FileReplacement::commit() {
  if (temporary_.empty()) {
    // Written in place: only the flush (of a regular file) and the close remain.
    if (!old_ || S_ISREG(old_->st_mode)) {
      if (auto synced = sync_fd(file_.get()); !synced) return os_failure(Step::Write, synced.error());
    }
    if (const int failed = file_.close(); failed != 0) return os_failure(Step::Write, failed);
    committed_ = true;
    return {};
  }
  return put_in_place(file_, temporary_, target_, old_, committed_);
}

PartFile::PartFile(UniqueFd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

std::expected<PartFile, ReplaceError> PartFile::open(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under the name fails at once (ENXIO) instead
  // of holding the open until someone reads it. It changes nothing for the
  // regular file that is all this accepts.
  auto opened = open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (!opened) return os_failure(Step::Open, opened.error());
  auto metadata = stat_fd(opened->get());
  if (!metadata) return os_failure(Step::Open, metadata.error());
  if (!S_ISREG(metadata->st_mode)) return os_failure(Step::Open, EINVAL);
  // Truncated only once it is known to be ours alone: a file another user
  // left under the name (readable to them, and theirs after the rename), or
  // a second name of some other file, is neither emptied nor written.
  if (metadata->st_uid != ::geteuid() || metadata->st_nlink != 1) return os_failure(Step::Open, EPERM);
  int truncated = 0;
  do {
    truncated = ::ftruncate(opened->get(), 0);
  } while (truncated != 0 && errno == EINTR);
  if (truncated != 0) return os_failure(Step::Open, errno);
  return PartFile(std::move(*opened), path);
}

std::expected<void, ReplaceError> PartFile::commit_over(const std::string& destination) {
  std::optional<struct stat> old;
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return os_failure(Step::Rename, EISDIR);
    // A link or another node is replaced as a name; only a regular file lends
    // its mode and owner to what replaces it.
    if (S_ISREG(existing.st_mode)) old = existing;
  } else if (errno != ENOENT) {
    return os_failure(Step::Rename, errno);
  }
  bool renamed = false;
  return put_in_place(file_, path_, destination, old, renamed);
}

std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view content,
                                               const ReplaceOptions& options) {
  auto replacement = FileReplacement::begin(path, options);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  if (auto written = write_all(replacement->fd(), content); !written)
    return os_failure(Step::Write, written.error());
  return replacement->commit();
}

}  // namespace zyr::files
