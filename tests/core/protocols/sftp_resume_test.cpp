// The SFTP handler resuming a push at a checkpoint offset.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

// --- resume -------------------------------------------------------------

// A resumed push over a remote file that already holds `remote`: what it
// answers, what the remote file holds afterwards and the progress reported.
struct ResumeCase {
  // Used as a label in SCOPED_TRACE, so a failure names the case.
  std::string name;
  std::string remote;
  std::string source;
  // Where the push restarts in both the source and the remote file.
  std::uint64_t offset = 0;
  // "success" or the exact failure message that `display` gives.
  std::string outcome;
  std::string remote_after;
  // The (bytes done, total) pairs expected from the progress callback.
  Progress progress;
};

TEST_F(SftpTest, ResumeWritesFromTheOffsetOverTheRemoteFile) {
  const std::string content = pattern(20000, 3);
  // The second case shows that a resume does not truncate: the remote file holds 5000 bytes of
  // content plus 16000 'x', 21000 in all. Writing source bytes 5000 to 20000 overwrites up to
  // 20000 and leaves the last 1000 'x'. Progress starts at 5000 + 8192 = 13192, then 20000. At
  // offset 0 the old longer content does go away.
  const ResumeCase cases[] = {
      {.name = "at zero a full push",
       .remote = "longer old content that goes away",
       .source = "fresh",
       .offset = 0,
       .outcome = "success",
       .remote_after = "fresh",
       .progress = {{5, 5}}},
      {.name = "from the offset, keeping bytes beyond the source",
       .remote = content.substr(0, 5000) + std::string(16000, 'x'),
       .source = content,
       .offset = 5000,
       .outcome = "success",
       .remote_after = content + std::string(1000, 'x'),
       .progress = {{13192, 20000}, {20000, 20000}}},
      {.name = "at the source size nothing is sent",
       .remote = "0123456789",
       .source = "abcdefghij",
       .offset = 10,
       .outcome = "success",
       .remote_after = "0123456789",
       .progress = {}},
      {.name = "a remote file shorter than the offset is refused",
       .remote = "abc",
       .source = "0123456789",
       .offset = 5,
       .outcome = "Transfer failed: Remote file size 3 is less than checkpoint offset 5",
       .remote_after = "abc",
       .progress = {}},
  };
  // Gives each case its own remote and local names. It is incremented only in the `local_file`
  // call, after `remote_name` is built, so both names in one iteration share the same number.
  int index = 0;
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string remote_name = "resume-" + std::to_string(index) + ".bin";
    const std::string source = local_file("source-" + std::to_string(index++) + ".bin", c.source);
    // The remote file is placed before the resume so the case can check that the handler leaves it
    // alone or overwrites it.
    server().put_remote_file(remote_name, c.remote);
    Progress progress;
    EXPECT_EQ(display(resume(key_record(), source, remote_name, c.offset, &progress)), c.outcome);
    EXPECT_EQ(peers::read_file(server().remote_folder() / remote_name), c.remote_after);
    EXPECT_EQ(progress, c.progress);
  }
}

TEST_F(SftpTest, ResumeAboveZeroNeedsAnExistingRemoteFile) {
  const std::string source = local_file("nothing.bin", "0123456789");
  // Offset 5 requires the remote file to exist; the handler opens it without creating it.
  const std::string message = display(resume(key_record(), source, "resume-absent.bin", 5));
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to open remote file 'resume-absent.bin': [-31] "))
      << message;
  // The failure must not leave a new remote file behind.
  EXPECT_FALSE(fs::exists(server().remote_folder() / "resume-absent.bin"));
}

TEST_F(SftpTest, ResumeChecksTheOffsetBeforeConnecting) {
  const std::string source = local_file("ten.bin", "0123456789");
  // 11 exceeds the 10-byte source. The unreachable record would fail to connect, so this exact
  // message shows the offset is checked first.
  EXPECT_EQ(display(resume(unreachable_record(), source, "x", 11)),
            "Transfer failed: Checkpoint offset 11 exceeds file size 10");
}

TEST_F(SftpTest, ResumeOfAMissingSourceNeverPulls) {
  server().put_remote_file("resume-source.bin", "remote");
  const std::string missing = remote_name("resume-source.bin");
  // With no local file at the source path, resume reports the source as missing rather than
  // treating it as a remote name and pulling it.
  const auto result = resume(key_record(), missing, (local_ / "out.bin").string(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransferError::source_not_found(missing));
  // Nothing is written to the destination path.
  EXPECT_FALSE(fs::exists(local_ / "out.bin"));
}

}  // namespace
}  // namespace zyr::core::protocols
