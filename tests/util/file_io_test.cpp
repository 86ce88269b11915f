// read_file: only regular files, bounded; nothing that can hang or grow without
// end (a FIFO, /dev/zero) is ever read.

#include "util/file_io.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/replace_file.hpp"

namespace zyr::files {
namespace {

using zyr::testing::TempDir;
using zyr::testing::write_file;

TEST(ReadFile, RefusesWhatIsNotABoundedRegularFile) {
  TempDir dir;
  write_file(dir / "small", "app_version = \"1\"\n");
  write_file(dir / "exact", std::string(64, 'x'));
  write_file(dir / "over", std::string(65, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");

  struct Case {
    std::string path;
    std::string content;  // when read
    std::string error;    // when refused
  };
  const Case cases[] = {
      {(dir / "small").string(), "app_version = \"1\"\n", ""},
      {(dir / "exact").string(), std::string(64, 'x'), ""},
      {(dir / "over").string(), "", "larger than the limit of 64 bytes"},
      {"/dev/zero", "", "not a regular file"},
      {(dir / "fifo").string(), "", "not a regular file"},
      {(dir / "folder").string(), "", "Is a directory (os error 21)"},
      {(dir / "missing").string(), "", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = read_file(c.path, 64);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().display(), c.error);
    }
  }
}

// The PID file's reads and writes: a link in the last component is refused
// (ELOOP) and the file it names stays as it was.
TEST(Links, RefusedReadsAndReplacementsLeaveTheLinkedFile) {
  TempDir dir;
  write_file(dir / "target", "old");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  const auto read = read_file(dir / "link", kOperatorFileMaxBytes, Links::Refuse);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().os_errno, ELOOP);
  EXPECT_EQ(*read_file(dir / "link", kOperatorFileMaxBytes), "old");

  ReplaceOptions options;
  options.destination_link = Links::Refuse;
  const auto replaced = replace_file((dir / "link").string(), "new", options);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().os_errno, ELOOP);
  EXPECT_EQ(*read_file(dir / "target", kOperatorFileMaxBytes), "old");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  ASSERT_TRUE(replace_file((dir / "plain").string(), "new", options).has_value());
  EXPECT_EQ(*read_file(dir / "plain", kOperatorFileMaxBytes), "new");
}

}  // namespace
}  // namespace zyr::files
