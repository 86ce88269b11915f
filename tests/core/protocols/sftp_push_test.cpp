// The SFTP handler pushing a local file: what reaches the server, the window of
// writes in flight, the throttle, and a server that fails or goes away.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

TEST_F(SftpTest, PushSendsWholePiecesAndReportsProgressAfterEach) {
  const std::string content = pattern(20000);
  const std::string source = local_file("push.bin", content);
  Progress progress;
  ASSERT_EQ(display(push(key_record(), source, "pushed-20000.bin", &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "pushed-20000.bin"), content);
  EXPECT_EQ(progress, (Progress{{8192, 20000}, {16384, 20000}, {20000, 20000}}));
}

TEST_F(SftpTest, PushAcceptsAnAbsoluteRemotePath) {
  const std::string source = local_file("absolute.txt", "absolute");
  const fs::path target = server().remote_folder() / "absolute-target.txt";
  ASSERT_EQ(display(push(key_record(), source, target.string())), "success");
  EXPECT_EQ(peers::read_file(target), "absolute");
}

TEST_F(SftpTest, PushOfAnEmptyFileTruncatesTheRemoteFileWithoutProgress) {
  server().put_remote_file("truncated.txt", "old content");
  const std::string source = local_file("empty.txt", "");
  Progress progress;
  ASSERT_EQ(display(push(key_record(), source, "truncated.txt", &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "truncated.txt"), "");
  EXPECT_TRUE(progress.empty());
}

TEST_F(SftpTest, PushIntoAMissingRemoteFolderFailsToCreateTheFile) {
  const std::string source = local_file("a.txt", "a");
  const std::string message = display(push(key_record(), source, "no-such-folder/a.txt"));
  EXPECT_TRUE(
      starts_with(message, "Transfer failed: Failed to create remote file 'no-such-folder/a.txt': [-31] "))
      << message;
  EXPECT_NE(message.find("(SFTP status 2: no such file)"), std::string::npos) << message;
}

TEST_F(SftpTest, PushOfALocalFolderFailsWithIoBeforeConnecting) {
  fs::create_directory(local_ / "folder");
  const auto result = push(unreachable_record(), (local_ / "folder").string(), "folder");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TransferError::Kind::Io);
  EXPECT_EQ(std::get<TransferError::Io>(result.error().value).os_errno, EISDIR);
}

TEST_F(SftpTest, ALocalSourceIsPushedEvenWhenTheServerHasThatPath) {
  // Server and test share one file system, so the server has this path too.
  const std::string source = local_file("both-sides.txt", "local side");
  ASSERT_EQ(display(push(key_record(), source, "from-both-sides.txt")), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "from-both-sides.txt"), "local side");
  EXPECT_EQ(peers::read_file(source), "local side");
}

// The pieces as the server saw them: 8192 bytes each at their offsets, in
// order, the last one shorter, however many are in flight.
class SftpWireTest : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto started = SshdServer::start({.log_sftp_requests = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    logging_ = std::move(*started);
    write_known_hosts(logging_->known_hosts_line() + "\n");
  }

  // Pieces of 8192 bytes from `offset` to `size`, and the progress after each.
  static std::pair<std::vector<peers::SftpWrite>, Progress> pieces(std::uint64_t offset, std::uint64_t size) {
    std::vector<peers::SftpWrite> writes;
    Progress progress;
    for (std::uint64_t at = offset; at < size; at += 8192) {
      writes.push_back({at, std::min<std::uint64_t>(8192, size - at)});
      progress.emplace_back(at + writes.back().length, size);
    }
    return {writes, progress};
  }

  std::unique_ptr<SshdServer> logging_;
};

TEST_F(SftpWireTest, TwentyThousandBytesGoAsPiecesOf8192And8192And3616) {
  const std::string content = pattern(20000);
  Progress progress;
  ASSERT_EQ(display(push(key_record(*logging_), local_file("p.bin", content), "wire-20000.bin", &progress)),
            "success");
  EXPECT_EQ(peers::read_file(logging_->remote_folder() / "wire-20000.bin"), content);
  EXPECT_EQ(logging_->sftp_writes("wire-20000.bin"),
            (std::vector<peers::SftpWrite>{{0, 8192}, {8192, 8192}, {16384, 3616}}));
  EXPECT_EQ(progress, (Progress{{8192, 20000}, {16384, 20000}, {20000, 20000}}));
}

TEST_F(SftpWireTest, EveryPieceOfAFullWindowIsARequestOfItsOwn) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t offset;  // a resume from here; 0 is a push
    std::size_t window;
  };
  const std::vector<Case> cases = {
      {"push, default window", (4 << 20) + 100, 0, SftpTuning{}.write_window_pieces},
      {"push, a window of 3", 100000, 0, 3},
      {"push, one piece at a time", 50000, 0, 1},
      {"resume at an offset", (1 << 20) + 5, 300001, SftpTuning{}.write_window_pieces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("wire-{}.bin", static_cast<int>(&c - cases.data()));
    const std::string content = pattern(c.size, 5);
    if (c.offset > 0) logging_->put_remote_file(name, content.substr(0, c.offset));
    SftpConfig record = key_record(*logging_);
    record.tuning.write_window_pieces = c.window;
    Progress progress;
    auto handler = std::make_unique<SftpHandler>(record);
    const auto result = runtime_.block_on(
        handler->resume_transfer(local_file("w.bin", content), name, recorder(&progress), nullptr, c.offset));
    ASSERT_EQ(display(result), "success");
    EXPECT_EQ(peers::read_file(logging_->remote_folder() / name), content);
    const auto [writes, expected_progress] = pieces(c.offset, c.size);
    EXPECT_EQ(logging_->sftp_writes(name), writes);
    EXPECT_EQ(progress, expected_progress);
  }
}

// A server whose disk fills while a window of pieces is in flight: the first
// failing reply ends the push with its text, and only pieces the server
// acknowledged before it are reported.
TEST_F(SftpTest, ADiskThatFillsFailsThePushAtTheFirstFailingReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path full = server().remote_folder() / "full";
  fs::create_directory(full);
  struct stat owner {};
  ASSERT_EQ(::stat(server().remote_folder().c_str(), &owner), 0);
  const std::string options = fmt::format("size=1m,mode=0755,uid={},gid={}", owner.st_uid, owner.st_gid);
  ASSERT_EQ(peers::run_command({"/usr/bin/mount", "-t", "tmpfs", "-o", options, "tmpfs", full.string()},
                               peers::inherited_environment())
                ->status,
            0);
  struct Unmount {
    fs::path path;
    ~Unmount() { peers::run_command({"/usr/bin/umount", path.string()}, peers::inherited_environment()); }
  } unmount{full};

  const std::string content = pattern(4 << 20, 9);
  Progress progress;
  const std::string message =
      display(push(key_record(), local_file("big.bin", content), "full/big.bin", &progress));
  EXPECT_TRUE(
      starts_with(message, "Transfer failed: Failed to write data: [-31] FXP write failed (SFTP status "))
      << message;
  ASSERT_FALSE(progress.empty()) << "the first megabyte fits";
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], (std::pair<std::uint64_t, std::uint64_t>{(i + 1) * 8192, content.size()}));
  }
  const std::string landed = peers::read_file(full / "big.bin");
  EXPECT_LE(progress.back().first, landed.size()) << "a piece was reported that the server did not keep";
  EXPECT_LT(landed.size(), content.size());
  EXPECT_EQ(landed, content.substr(0, landed.size()));
}

TEST_F(SftpThrottleTest, APushWaitsOnlyWhenAPieceWouldOverfillItsWindow) {
  // 40000 bytes at 16384 per second: two pieces fill a window exactly, the
  // third and the fifth each wait for the next one.
  const std::string content = pattern(40000, 1);
  Throttle throttle(16384);
  const SteadyTime start = clock_->steady_now();
  ASSERT_EQ(display(push(throttled_record(), local_file("throttled.bin", content), "throttled.bin", nullptr,
                         &throttle)),
            "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "throttled.bin"), content);
  EXPECT_EQ(clock_->sleeps(),
            (std::vector<SteadyTime>{start + std::chrono::seconds(1), start + std::chrono::seconds(2)}));
  EXPECT_EQ(throttle.bytes_in_window(), 0u) << "the lent throttle's own count is not shared";
}

TEST_F(SftpThrottleTest, APushKeepsToItsLimitWithAWindowInFlight) {
  // 100000 bytes per second admit 12 pieces (98304 bytes) a window: 1.7 %
  // below the limit, never above it, and nothing reaches the server before
  // the throttle admitted it.
  const std::string content = pattern(2 << 20, 4);
  const fs::path landed = server().remote_folder() / "limited.bin";
  std::vector<std::uint64_t> on_server_at_sleep;
  clock_->on_sleep([&](std::size_t) { on_server_at_sleep.push_back(fs::file_size(landed)); });
  Throttle throttle(100000);
  const SteadyTime start = clock_->steady_now();
  ASSERT_EQ(display(push(throttled_record(), local_file("limited.bin", content), "limited.bin", nullptr,
                         &throttle)),
            "success");
  EXPECT_EQ(peers::read_file(landed), content);
  const auto sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 21u) << "256 pieces, 12 a second";
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], start + std::chrono::seconds(i + 1));
    EXPECT_LE(on_server_at_sleep[i], (i + 1) * 98304);
  }
}

TEST_F(SftpThrottleTest, WithoutAThrottleNothingWaits) {
  ASSERT_EQ(display(push(throttled_record(), local_file("free.bin", pattern(40000)), "free.bin")), "success");
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(SftpBrokenServerTest, AServerKilledDuringAPushFailsTheWrite) {
  Throttle throttle(16384);
  const SftpConfig record = record_breaking_on_first_wait(&SshdServer::kill_abruptly);
  const std::string message =
      display(push(record, local_file("killed.bin", pattern(40000)), "killed.bin", nullptr, &throttle));
  EXPECT_TRUE(*broken_);
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to write data: [")) << message;
}

TEST_F(SftpBrokenServerTest, AServerThatStopsAnsweringFailsAtTheTimeLimit) {
  Throttle throttle(16384);
  const std::string source = local_file("frozen.bin", pattern(40000));
  std::string message;
  // On a loaded machine the server may miss a short limit while it still
  // answers, before the transfer reaches the freeze; a longer one then. (A
  // limit that strikes inside the key exchange also leaks libssh2 1.10's
  // curve25519 buffers, which LeakSanitizer reports: the first limit is
  // generous for that reason.)
  for (const auto limit : {std::chrono::seconds(3), std::chrono::seconds(10), std::chrono::seconds(30)}) {
    SftpConfig record = record_breaking_on_first_wait(&SshdServer::freeze);
    record.tuning.operation_timeout = limit;
    message = display(push(record, source, "frozen.bin", nullptr, &throttle));
    if (*broken_) break;
  }
  ASSERT_TRUE(*broken_) << "the transfer never reached its first piece: " << message;
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to write data: [-9] ")) << message;
}

// --- the blocking work --------------------------------------------------

TEST_F(SftpTest, AnExceptionEscapingTheBlockingWorkFailsTheCall) {
  auto handler = std::make_unique<SftpHandler>(key_record());
  const ProgressCallback exploding = [](std::uint64_t, std::uint64_t) {
    throw std::runtime_error("progress exploded");
  };
  const auto result = runtime_.block_on(
      handler->transfer(local_file("explode.bin", "boom"), "explode.bin", exploding, nullptr));
  EXPECT_EQ(display(result), "Transfer failed: Blocking task error: progress exploded");
}

TEST_F(SftpTest, OneHandlerServesOperationsOneAfterAnother) {
  auto handler = std::make_unique<SftpHandler>(key_record());
  for (int i = 0; i < 3; ++i) {
    const std::string content = fmt::format("round {}", i);
    const auto result =
        runtime_.block_on(handler->transfer(local_file("again.txt", content), "again.txt", {}, nullptr));
    ASSERT_EQ(display(result), "success");
    EXPECT_EQ(peers::read_file(server().remote_folder() / "again.txt"), content);
  }
}

}  // namespace
}  // namespace zyr::core::protocols
