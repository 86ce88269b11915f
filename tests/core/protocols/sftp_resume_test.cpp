// The SFTP handler resuming a push at a checkpoint offset.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

// --- resume -------------------------------------------------------------

TEST_F(SftpTest, ResumeAtZeroIsAFullPush) {
  server().put_remote_file("resume-zero.bin", "longer old content that goes away");
  const std::string source = local_file("r.bin", "fresh");
  Progress progress;
  ASSERT_EQ(display(resume(key_record(), source, "resume-zero.bin", 0, &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-zero.bin"), "fresh");
  EXPECT_EQ(progress, (Progress{{5, 5}}));
}

TEST_F(SftpTest, ResumeOverwritesFromTheOffsetAndKeepsBytesBeyondTheSource) {
  const std::string content = pattern(20000, 3);
  server().put_remote_file("resume-tail.bin", content.substr(0, 5000) + std::string(16000, 'x'));
  const std::string source = local_file("tail.bin", content);
  Progress progress;
  ASSERT_EQ(display(resume(key_record(), source, "resume-tail.bin", 5000, &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-tail.bin"), content + std::string(1000, 'x'));
  EXPECT_EQ(progress, (Progress{{13192, 20000}, {20000, 20000}}));
}

TEST_F(SftpTest, ResumeAtTheSourceSizeSendsNothing) {
  server().put_remote_file("resume-done.bin", "0123456789");
  const std::string source = local_file("done.bin", "abcdefghij");
  Progress progress;
  ASSERT_EQ(display(resume(key_record(), source, "resume-done.bin", 10, &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-done.bin"), "0123456789");
  EXPECT_TRUE(progress.empty());
}

TEST_F(SftpTest, ResumeRefusesARemoteFileShorterThanTheOffset) {
  server().put_remote_file("resume-short.bin", "abc");
  const std::string source = local_file("short.bin", "0123456789");
  EXPECT_EQ(display(resume(key_record(), source, "resume-short.bin", 5)),
            "Transfer failed: Remote file size 3 is less than checkpoint offset 5");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-short.bin"), "abc");
}

TEST_F(SftpTest, ResumeAboveZeroNeedsAnExistingRemoteFile) {
  const std::string source = local_file("nothing.bin", "0123456789");
  const std::string message = display(resume(key_record(), source, "resume-absent.bin", 5));
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to open remote file 'resume-absent.bin': [-31] "))
      << message;
  EXPECT_FALSE(fs::exists(server().remote_folder() / "resume-absent.bin"));
}

TEST_F(SftpTest, ResumeChecksTheOffsetBeforeConnecting) {
  const std::string source = local_file("ten.bin", "0123456789");
  EXPECT_EQ(display(resume(unreachable_record(), source, "x", 11)),
            "Transfer failed: Checkpoint offset 11 exceeds file size 10");
}

TEST_F(SftpTest, ResumeOfAMissingSourceNeverPulls) {
  server().put_remote_file("resume-source.bin", "remote");
  const std::string missing = remote_name("resume-source.bin");
  const auto result = resume(key_record(), missing, (local_ / "out.bin").string(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransferError::source_not_found(missing));
  EXPECT_FALSE(fs::exists(local_ / "out.bin"));
}

}  // namespace
}  // namespace zyr::core::protocols
