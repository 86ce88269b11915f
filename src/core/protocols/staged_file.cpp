#include "core/protocols/staged_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace zyr::core::protocols {
namespace {

// Room left in a file name for the temporary's prefix and suffix.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kNameAttempts = 16;

std::uint64_t random_suffix() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // Without kernel randomness the name need only differ from its siblings;
  // O_EXCL refuses a collision and another name is tried.
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return ticks ^ (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::getpid());
}

// The path the bytes must end up at: an existing destination is resolved so
// that a symbolic link keeps pointing at the replaced file.
std::string resolve_target(const std::string& destination) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return destination;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(destination.c_str(), nullptr), &::free);
  // A dangling link has nothing to resolve to; the link itself is replaced.
  return resolved ? std::string(resolved.get()) : destination;
}

std::string temporary_name(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  const std::filesystem::path folder = target.parent_path();
  const std::string file = fmt::format(".{}.zyr-tmp-{:016x}", name, random_suffix());
  return folder.empty() ? file : (folder / file).string();
}

std::expected<UniqueFd, int> open_in_place(const std::string& target) {
  for (;;) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

StagedFile::StagedFile(UniqueFd file, std::string temporary, std::string target)
    : file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      committed_(std::exchange(other.committed_, true)) {
  other.temporary_.clear();
}

StagedFile::~StagedFile() {
  file_.close();
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<StagedFile, StageError> StagedFile::create(const std::string& destination,
                                                         const struct stat& source) {
  // Names that cannot be a file: refused as creating them would be, before any
  // byte is copied.
  if (destination.empty()) return std::unexpected(StageError{StageError::Kind::Os, ENOENT});
  if (destination.back() == '/') return std::unexpected(StageError{StageError::Kind::Os, EISDIR});
  const std::string target = resolve_target(destination);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (same_file(existing, source)) return std::unexpected(StageError{StageError::Kind::SameFile, 0});
    if (S_ISDIR(existing.st_mode)) return std::unexpected(StageError{StageError::Kind::Os, EISDIR});
    if (!S_ISREG(existing.st_mode)) {
      auto file = open_in_place(target);
      if (!file) return std::unexpected(StageError{StageError::Kind::Os, file.error()});
      return StagedFile(std::move(*file), std::string(), target);
    }
  }

  for (int attempt = 0;; ++attempt) {
    std::string temporary = temporary_name(target);
    // 0666 so that the process umask shapes a new file as it would any file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if ((errno == EEXIST || errno == EINTR) && attempt + 1 < kNameAttempts) continue;
      return std::unexpected(StageError{StageError::Kind::Os, errno});
    }
    StagedFile staged(UniqueFd(fd), std::move(temporary), target);
    if (exists) {
      // Best effort: only a privileged process may give a file away.
      if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
        [[maybe_unused]] const int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
      }
      if (::fchmod(fd, existing.st_mode & 07777) != 0) {
        return std::unexpected(StageError{StageError::Kind::Os, errno});
      }
    }
    return staged;
  }
}

std::expected<void, StagedFile::CommitError> StagedFile::commit() {
  // close(2) can report a write error that the writes themselves did not.
  if (const int failed = file_.close(); failed != 0) {
    return std::unexpected(CommitError{CommitError::Step::Close, failed});
  }
  if (!temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(CommitError{CommitError::Step::Rename, errno});
  }
  committed_ = true;
  return {};
}

}  // namespace zyr::core::protocols
