// The SFTP handler pulling a remote file into a local one.

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sftp_test_support.hpp"
#include "support/captured_log.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

// --- pull ---------------------------------------------------------------

TEST_F(SftpTest, PullDownloadsAMissingLocalSourceAndLogsTheSizes) {
  const std::string content = pattern(20000, 7);
  server().put_remote_file("pull-20000.bin", content);
  // The captured log holds info-level lines written while it is in scope; the test expects exactly
  // one, the completion line.
  const zyr::testing::CapturedLog log("info");
  Progress progress;
  const fs::path target = local_ / "pulled.bin";
  // `push` is given the remote name as source and a local path as destination, so the handler
  // pulls into a file that does not exist yet.
  ASSERT_EQ(display(push(key_record(), remote_name("pull-20000.bin"), target.string(), &progress)),
            "success");
  EXPECT_EQ(peers::read_file(target), content);
  // A pull of 20000 bytes reports nothing through the progress callback, so the recorded list
  // stays empty.
  EXPECT_TRUE(progress.empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The completion line gives both the bytes read and the size the server stated; here both are
  // 20000.
  EXPECT_EQ(lines[0],
            "INFO zyr_agent::core::protocols::sftp: SFTP pull completed: 20000 bytes (remote size: 20000)");
}

TEST_F(SftpTest, PullOfAnEmptyRemoteFileCreatesAnEmptyLocalFile) {
  server().put_remote_file("pull-empty.bin", "");
  const zyr::testing::CapturedLog log("info");
  const fs::path target = local_ / "empty.bin";
  // Even with zero bytes read, the local file must be created, so it has to exist and have size 0.
  ASSERT_EQ(display(push(key_record(), remote_name("pull-empty.bin"), target.string())), "success");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SFTP pull completed: 0 bytes (remote size: 0)"), std::string::npos) << lines[0];
}

TEST_F(SftpTest, PullOfAMissingRemoteFileFailsToOpenItAndKeepsTheLocalFile) {
  const std::string existing = local_file("kept.txt", "kept");
  const std::string message = display(push(key_record(), remote_name("pull-missing.bin"), existing));
  // Only the prefix is compared, because the text after the bracketed code comes from the server.
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to open remote file 'pull-missing.bin': [-31] "))
      << message;
  // Opening the remote file fails before anything local is written, so the existing file keeps its
  // content.
  EXPECT_EQ(peers::read_file(existing), "kept");
}

TEST_F(SftpTest, PullIntoAMissingLocalFolderFailsToCreateTheLocalFile) {
  server().put_remote_file("pull-nowhere.bin", "x");
  const std::string target = (local_ / "missing" / "x.bin").string();
  // The whole message is compared, including the operating system's text for error 2.
  EXPECT_EQ(
      display(push(key_record(), remote_name("pull-nowhere.bin"), target)),
      fmt::format("Transfer failed: Failed to create local file '{}': No such file or directory (os error 2)",
                  target));
}

TEST_F(SftpTest, PullReplacesAnExistingLocalFileAndLeavesNoTemporaryFile) {
  server().put_remote_file("pull-replace.bin", "new content");
  const std::string target = local_file("replaced.bin", "old");
  ASSERT_EQ(display(push(key_record(), remote_name("pull-replace.bin"), target)), "success");
  EXPECT_EQ(peers::read_file(target), "new content");
  std::vector<std::string> names;
  // `known_hosts` is written into the same folder by the fixture, so it is the one expected extra
  // name; any other entry would be a leftover temporary file.
  for (const auto& entry : fs::directory_iterator(local_.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"known_hosts", "replaced.bin"}));
}

TEST_F(SftpTest, APullOntoAFullDiskFailsAndKeepsTheOldCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system needs root";
  const fs::path disk = local_ / "small-disk";
  fs::create_directory(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  // The destructor detaches the mount even when an assertion below returns early; MNT_DETACH lets
  // the unmount go through while the folder is still in use.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string target = (disk / "pulled.bin").string();
  peers::write_file(target, "the old copy");
  server().put_remote_file("pull-8mib.bin", pattern(8 << 20, 3));

  // 8 MiB cannot fit on a 256 KiB file system, so a local write fails with error 28.
  EXPECT_EQ(display(push(key_record(), remote_name("pull-8mib.bin"), target)),
            "Transfer failed: Failed to write local data: No space left on device (os error 28)");
  EXPECT_EQ(peers::read_file(target), "the old copy");
  // One entry means only the old copy remains, with no partial file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk), fs::directory_iterator{}), 1);
  // The abandoned session took nothing from the server: the next pull is whole.
  server().put_remote_file("pull-small.bin", pattern(5000, 4));
  EXPECT_EQ(display(push(key_record(), remote_name("pull-small.bin"), target)), "success");
  EXPECT_EQ(peers::read_file(target), pattern(5000, 4));
}

TEST_F(SftpThrottleTest, APullIsThrottledAfterEachRead) {
  const std::string content = pattern(40000, 2);
  server().put_remote_file("pull-throttled.bin", content);
  // At 16384 bytes a second, 40000 bytes span three one-second windows (16384, 32768, then 40000),
  // so the fake clock records two sleeps at one and two seconds.
  Throttle throttle(16384);
  const SteadyTime start = clock_->steady_now();
  const fs::path target = local_ / "pulled-throttled.bin";
  ASSERT_EQ(display(push(throttled_record(), remote_name("pull-throttled.bin"), target.string(), nullptr,
                         &throttle)),
            "success");
  EXPECT_EQ(peers::read_file(target), content);
  EXPECT_EQ(clock_->sleeps(),
            (std::vector<SteadyTime>{start + std::chrono::seconds(1), start + std::chrono::seconds(2)}));
}

TEST_F(SftpThrottleTest, APullOfAFileThatChangesWhileItIsReadFailsAndKeepsTheLocalFile) {
  // The throttle's first wait falls after 16384 bytes, while libssh2 has asked
  // for no more than 32768 ahead; the remote file changes then.
  struct Case {
    const char* name;
    std::size_t remote_size;
    std::size_t size_after_change;
  };
  const std::vector<Case> cases = {
      {"shrinks", 1 << 20, 100000},
      {"grows", 100000, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("changing-{}.bin", c.name);
    const fs::path remote = server().put_remote_file(name, pattern(c.remote_size, 6));
    bool changed = false;
    // `std::exchange` returns false only on the first sleep, so the remote file is resized exactly
    // once, during the first throttle wait.
    clock_->on_sleep([&](std::size_t) {
      if (!std::exchange(changed, true)) fs::resize_file(remote, c.size_after_change);
    });
    const std::string target = local_file(fmt::format("good-{}.bin", c.name), "the good old copy");
    Throttle throttle(16384);
    const zyr::testing::CapturedLog log("info");
    // The size stated at open is compared with the bytes actually read: for "shrinks" 1 MiB
    // against 100000, for "grows" 100000 against 200000.
    EXPECT_EQ(display(push(throttled_record(), remote_name(name), target, nullptr, &throttle)),
              fmt::format("Transfer failed: Remote file size {} differs from the {} bytes read",
                          c.remote_size, c.size_after_change));
    const std::string kept = peers::read_file(target);
    EXPECT_TRUE(kept == "the good old copy") << kept.size() << " bytes";
    // No log line means the completion line was never written for a failed pull.
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(SftpBrokenServerTest, AServerKilledDuringAPullFailsTheReadAndLeavesNoLocalFile) {
  // Large enough that libssh2's read-ahead cannot already hold all of it.
  doomed_->put_remote_file("pull-killed.bin", pattern(4 << 20));
  Throttle throttle(16384);
  // The record runs the given server action at the first throttle wait and sets `broken_` once it
  // has.
  const SftpConfig record = record_breaking_on_first_wait(&SshdServer::kill_abruptly);
  const fs::path target = local_ / "pull-killed.bin";
  const std::string message =
      display(push(record, remote_name("pull-killed.bin"), target.string(), nullptr, &throttle));
  EXPECT_TRUE(*broken_);
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to read remote data: [")) << message;
  // The failed pull must not leave a local file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace zyr::core::protocols
