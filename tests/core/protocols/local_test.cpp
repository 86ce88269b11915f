/*
 * Tests of LocalHandler::transfer, the local file copy, run end to end in temporary folders.
 * Progress is reported per 8192-byte chunk as (bytes done, source size), and each chunk waits on
 * an optional Throttle first. The copy replaces the destination's contents but keeps its
 * permissions, follows a symbolic link, writes existing devices in place, and creates missing
 * parent folders. Each failure case checks that the old destination stays as it was and that no
 * stray name is left in the folder.
 */
#include "core/protocols/local.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocols/protocol_test_support.hpp"
#include "core/throttle.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_in;
using testing::pattern_bytes;
using testing::ProgressLog;
using testing::run;
using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

// Each call uses a fresh LocalHandler and runs the task to completion on its own runtime. By
// default there is no progress callback and no throttle.
TransferResult local_copy(const fs::path& source, const fs::path& destination, ProgressCallback progress = {},
                          Throttle* throttle = nullptr) {
  LocalHandler handler;
  return run(handler.transfer(source.string(), destination.string(), std::move(progress), throttle));
}

TEST(LocalTransfer, ReportsProgressPerChunkWithTheSourceSize) {
  TempDir dir;
  const std::string content = pattern_bytes(20'000);
  write_file(dir / "src", content);
  ProgressLog log;
  auto result = local_copy(dir / "src", dir / "dst", log.callback());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), content);
  // 20000 bytes split into 8192, 8192 and 3616. The totals passed are cumulative, and the second
  // value is always the source size.
  EXPECT_EQ(log.calls(),
            (std::vector<ProgressLog::Call>{{8192, 20'000}, {16'384, 20'000}, {20'000, 20'000}}));
}

// Without a throttle the bytes move in large blocks; the progress still comes
// in steps of at most one chunk, ending at the source size.
TEST(LocalTransfer, ALargeSourceReportsProgressInChunkSteps) {
  TempDir dir;
  const std::string content = pattern_bytes(1'000'000);
  write_file(dir / "src", content);
  ProgressLog log;
  auto result = local_copy(dir / "src", dir / "dst", log.callback());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), content);
  const auto calls = log.calls();
  ASSERT_EQ(calls.size(), 123u);  // 122 chunks of 8192, then 576 bytes
  std::uint64_t previous = 0;
  for (const auto& call : calls) {
    EXPECT_EQ(call.second, 1'000'000u);
    // Progress must rise strictly, by no more than one chunk per call, even though the data itself
    // moves in larger blocks.
    EXPECT_GT(call.first, previous);
    EXPECT_LE(call.first - previous, 8192u);
    previous = call.first;
  }
  EXPECT_EQ(previous, 1'000'000u);
}

// With zero bytes no chunk is read, so the callback never fires, yet an empty regular file is
// still created.
TEST(LocalTransfer, AnEmptySourceGivesAnEmptyDestinationAndNoProgress) {
  TempDir dir;
  write_file(dir / "src", "");
  ProgressLog log;
  auto result = local_copy(dir / "src", dir / "dst", log.callback());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(fs::is_regular_file(dir / "dst"));
  EXPECT_EQ(fs::file_size(dir / "dst"), 0u);
  EXPECT_TRUE(log.calls().empty());
}

TEST(LocalTransfer, CreatesMissingParentFolders) {
  TempDir dir;
  write_file(dir / "src", "payload");
  auto result = local_copy(dir / "src", dir / "a" / "b" / "c" / "dst");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "a" / "b" / "c" / "dst"), "payload");
}

// A 50000-byte destination shrinks to 5 bytes, so no old tail survives. Its mode 0640 is kept, and
// names_in shows no temporary beside it.
TEST(LocalTransfer, ReplacesALongerDestinationAndKeepsItsPermissions) {
  TempDir dir;
  write_file(dir / "src", "short");
  write_file(dir / "dst", std::string(50'000, 'x'));
  fs::permissions(dir / "dst", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto result = local_copy(dir / "src", dir / "dst");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), "short");
  EXPECT_EQ(fs::status(dir / "dst").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// The link stays a link, and its target receives the new bytes.
TEST(LocalTransfer, WritesThroughASymbolicLinkDestination) {
  TempDir dir;
  write_file(dir / "src", "new");
  write_file(dir / "target", "old");
  fs::create_symlink(dir / "target", dir / "link");
  auto result = local_copy(dir / "src", dir / "link");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "new");
}

// The source is checked before parent folders are made, so the missing "out" folder is never
// created.
TEST(LocalTransfer, AMissingSourceFailsBeforeAnythingIsCreated) {
  TempDir dir;
  const std::string source = (dir / "missing").string();
  auto result = local_copy(source, dir / "out" / "dst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransferError::source_not_found(source));
  EXPECT_EQ(result.error().display(), "Source file not found: " + source);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// An existing folder is refused with Io(EISDIR), whose display includes "(os error 21)", and
// nothing is written inside it.
TEST(LocalTransfer, AFolderAsDestinationIsAnIoError) {
  TempDir dir;
  write_file(dir / "src", "payload");
  fs::create_directory(dir / "folder");
  auto result = local_copy(dir / "src", dir / "folder");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransferError::io(EISDIR));
  EXPECT_EQ(result.error().display(), "IO error: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

TEST(LocalTransfer, NamesThatCannotBeAFileFailBeforeCopying) {
  TempDir dir;
  write_file(dir / "src", "payload");
  struct Case {
    std::string destination;
    int os_errno;
  };
  // An empty destination gives ENOENT. A path ending in "/" gives EISDIR even though "new" does
  // not exist yet.
  const std::vector<Case> cases = {{"", ENOENT}, {(dir / "out" / "new").string() + "/", EISDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto result = local_copy(dir / "src", c.destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TransferError::io(c.os_errno));
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "new"));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Sameness is detected through the file itself, so the path, a hard link and a symbolic link are
// all refused. The source keeps its bytes, and no extra name appears.
TEST(LocalTransfer, RefusesADestinationThatIsTheSourceFile) {
  TempDir dir;
  write_file(dir / "src", "keep me");
  fs::create_hard_link(dir / "src", dir / "hard");
  fs::create_symlink(dir / "src", dir / "soft");
  for (const char* name : {"src", "hard", "soft"}) {
    SCOPED_TRACE(name);
    const fs::path destination = dir / name;
    auto result = local_copy(dir / "src", destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Transfer failed: Source and destination are the same file: " + destination.string());
    EXPECT_EQ(read_file(dir / "src"), "keep me");
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hard", "soft", "src"}));
}

TEST(LocalTransfer, AReadFailureLeavesTheOldDestinationAndNoTemporary) {
  TempDir dir;
  fs::create_directory(dir / "unreadable");  // opens, but every read fails with EISDIR
  write_file(dir / "dst", "previous");
  // The read fails on the first chunk, after the copy has started.
  auto result = local_copy(dir / "unreadable", dir / "dst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransferError::io(EISDIR));
  EXPECT_EQ(read_file(dir / "dst"), "previous");
  // No temporary file remains after the failure.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst", "unreadable"}));
}

// The callback appends 100 bytes to the source after the first chunk. The copy reads on to the new
// end, 20100 bytes, and then compares that with the 20000 bytes measured at the start.
TEST(LocalTransfer, ASourceThatGrowsFailsTheSizeCheckAndLeavesTheOldDestination) {
  TempDir dir;
  write_file(dir / "src", pattern_bytes(20'000));
  write_file(dir / "dst", "previous");
  bool appended = false;
  const fs::path source = dir / "src";
  auto grow = [&appended, source](std::uint64_t, std::uint64_t) {
    if (appended) return;
    appended = true;
    std::ofstream(source, std::ios::binary | std::ios::app) << std::string(100, 'z');
  };
  auto result = local_copy(dir / "src", dir / "dst", grow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Transfer failed: File size mismatch: source 20000 bytes, destination 20100 bytes");
  // The mismatch discards the copied bytes, so the destination still holds "previous" and no
  // temporary remains.
  EXPECT_EQ(read_file(dir / "dst"), "previous");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(LocalTransfer, AwaitsTheThrottleBeforeEachChunk) {
  TempDir dir;
  const std::string content = pattern_bytes(40'000);  // chunks of 8192 x4, then 7232
  write_file(dir / "src", content);
  const auto clock = zyr::testing::FakeClock::make();
  const SteadyTime t0 = clock->steady_now();
  // The limit is 16384 bytes, and the fake clock records sleeps instead of waiting.
  Throttle throttle(2 * 8192, clock);
  auto result = local_copy(dir / "src", dir / "dst", {}, &throttle);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), content);
  // Chunks one and two fill the first window, so chunk three waits until t0+1s. Chunks three and
  // four fill the next window, so chunk five waits until t0+2s.
  EXPECT_EQ(clock->sleeps(), (std::vector<SteadyTime>{t0 + 1s, t0 + 2s}));
  // Only the last 7232-byte chunk is counted in the window that is open at the end.
  EXPECT_EQ(throttle.bytes_in_window(), 7232u);
}

TEST(LocalTransfer, AnExistingDeviceDestinationIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a device node needs root";
  TempDir dir;
  write_file(dir / "src", "");
  const fs::path null_device = dir / "null";
  // Skips if the character device node cannot be made.
  if (::mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod refused";
  auto result = local_copy(dir / "src", null_device);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(fs::is_character_file(null_device));
  // The device is written in place: it stays a character file, and no other name is created beside
  // it.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"null", "src"}));
}

}  // namespace
}  // namespace zyr::core::protocols
