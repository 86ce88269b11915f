#pragma once
// A temporary folder for one test, removed with everything in it on destruction.

#include <filesystem>
#include <string>
#include <string_view>

namespace zyr::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (creating or truncating it) and fails the test on error.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`; fails the test when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zyr::testing
