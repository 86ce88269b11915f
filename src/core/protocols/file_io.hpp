#pragma once
// The operating-system seam of the file handlers: an owned descriptor and the
// few calls they make, with EINTR retried and failures reported as errno values.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace zyr::core::protocols {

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
  // Closes now and reports close(2)'s failure (0 on success, or when not open);
  // the descriptor is released either way.
  int close();

 private:
  int fd_ = -1;
};

// stat(2), following symbolic links.
std::expected<struct stat, int> stat_path(const std::string& path);
std::expected<struct stat, int> stat_fd(int fd);

std::expected<UniqueFd, int> open_for_reading(const std::string& path);

// One read(2) of up to `buffer.size()` bytes; 0 means end of file.
std::expected<std::size_t, int> read_some(int fd, std::span<char> buffer);

// Writes every byte, repeating short and interrupted writes; a write that
// accepts nothing fails with EIO.
std::expected<void, int> write_all(int fd, std::span<const char> data);

// The folder that holds `path` ("" for a bare file name); trailing slashes
// are not a level of their own, so "out/new/" is held by "out".
std::string parent_folder(const std::string& path);

// Creates `folder` and every missing ancestor; an existing folder is fine.
std::expected<void, int> create_folders(const std::string& folder);

// True when both describe the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace zyr::core::protocols
