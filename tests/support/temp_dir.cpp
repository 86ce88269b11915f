/*
 * A per-test folder made by mkdtemp and removed whole on destruction, with helpers that write and
 * read a file and report failures to GoogleTest.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zyr::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zyr-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // A non-fatal failure: the object still exists, with the pattern as its path.
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form, so removal never throws from the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zyr::testing
