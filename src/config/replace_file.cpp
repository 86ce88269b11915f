#include "config/replace_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace zyr::config {
namespace {

namespace fs = std::filesystem;

// Linux's own limit on links followed in one path resolution.
constexpr int kMaxLinkHops = 40;

std::unexpected<std::string> os_failure(int errno_value) {
  return std::unexpected(os_error_text(errno_value));
}

class UniqueFd final {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }

  // Closes now and reports the result; close is not retried on EINTR because
  // Linux releases the descriptor whatever close returns.
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// Removes the temporary file unless the rename consumed it.
class RemoveUnlessKept final {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

std::expected<fs::path, std::string> read_link(const fs::path& link) {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return os_failure(errno);
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return fs::path{buffer};
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The file that writing through `path` would reach: symbolic links in the
// last component are followed, also to a target that does not exist yet.
std::expected<fs::path, std::string> resolve_links(fs::path path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    auto target = read_link(path);
    if (!target) return std::unexpected(target.error());
    path = target->is_absolute() ? *target : path.parent_path() / *target;
  }
  return os_failure(ELOOP);
}

std::expected<void, std::string> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A new file beside the target, opened exclusively so that no other file is
// ever written through it. The name starts with "." to stay out of listings.
std::expected<std::pair<UniqueFd, fs::path>, std::string> create_sibling(const fs::path& folder,
                                                                         const fs::path& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        folder / fmt::format(".{}.tmp.{}.{}", name.native(), ::getpid(), counter.fetch_add(1));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd{fd}, std::move(candidate)};
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

// The folder's entry for the renamed file reaches the disk only with the
// folder itself. Some file systems cannot flush a folder (EINVAL): nothing more
// can be done there.
std::expected<void, std::string> flush_folder(const fs::path& folder) {
  UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.get() < 0) return os_failure(errno);
  const int error = fsync_retrying(fd.get());
  if (error != 0 && error != EINVAL) return os_failure(error);
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view content) {
  if (path.empty()) return os_failure(ENOENT);
  auto target = resolve_links(path);
  if (!target) return std::unexpected(target.error());
  const fs::path name = target->filename();
  if (name.empty() || name == "." || name == "..") return os_failure(EISDIR);

  const fs::path parent = target->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  const fs::path folder = parent.empty() ? fs::path{"."} : parent;

  struct stat old {};
  const bool exists = ::stat(target->c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return os_failure(errno);
  if (exists && S_ISDIR(old.st_mode)) return os_failure(EISDIR);

  auto sibling = create_sibling(folder, name);
  if (!sibling) return std::unexpected(sibling.error());
  auto& [fd, temporary] = *sibling;
  RemoveUnlessKept cleanup{temporary};

  // Only a privileged caller can hand the file back to another owner; for
  // everyone else the old owner is already the caller.
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    static_cast<void>(::fchown(fd.get(), old.st_uid, old.st_gid));
  }
  // Set explicitly and after the owner change, which may clear mode bits; the
  // umask must not narrow an existing file's mode either.
  if (::fchmod(fd.get(), exists ? (old.st_mode & 07777) : 0600) != 0) return os_failure(errno);
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (const int error = fsync_retrying(fd.get()); error != 0) return os_failure(error);
  if (const int error = fd.close(); error != 0) return os_failure(error);
  if (::rename(temporary.c_str(), target->c_str()) != 0) return os_failure(errno);
  cleanup.keep();
  return flush_folder(folder);
}

}  // namespace zyr::config
