/*
 * Thin wrappers over POSIX file calls that retry EINTR and return errno values as errors, plus
 * UniqueFd, which owns one descriptor and releases it exactly once. Moves hand the descriptor over
 * and leave -1 behind, so only one owner ever closes it.
 */
#include "core/protocols/file_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace zyr::core::protocols {

UniqueFd::~UniqueFd() {
  close();
}

// Leaving -1 in `other` makes its destructor a no-op.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this guard a self-move would close the descriptor and then keep the closed number.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  const int result = ::close(std::exchange(fd_, -1));
  // EINTR counts as success because the descriptor is already released.
  return result == 0 || errno == EINTR ? 0 : errno;
}

std::expected<struct stat, int> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<struct stat, int> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<UniqueFd, int> open_for_reading(const std::string& path) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor from being inherited across exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    // A read may return fewer bytes than asked; callers loop until 0.
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A zero-byte write would otherwise loop forever.
    if (put == 0) return std::unexpected(EIO);
    data = data.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::string parent_folder(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::filesystem::path(trimmed).parent_path().string();
}

std::expected<void, int> create_folders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.value());
  return {};
}

}  // namespace zyr::core::protocols
