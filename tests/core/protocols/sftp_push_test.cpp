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

// What the server saw of a push, from its own request log: every byte once, at
// its offset, in order, nothing past the end, in whole requests of libssh2's
// largest size but the last; and the progress still per 8192-byte piece.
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

  // The progress after each 8192-byte piece from `offset` to `size`.
  static Progress pieces(std::uint64_t offset, std::uint64_t size) {
    Progress progress;
    for (std::uint64_t at = offset; at < size; at += 8192) {
      progress.emplace_back(std::min<std::uint64_t>(at + 8192, size), size);
    }
    return progress;
  }

  // Fails unless `writes` cover [offset, size) once, in order, without a gap.
  static void expect_contiguous(const std::vector<peers::SftpWrite>& writes, std::uint64_t offset,
                                std::uint64_t size) {
    std::uint64_t at = offset;
    for (const auto& write : writes) {
      ASSERT_EQ(write.offset, at) << "a gap, an overlap or a request out of order";
      ASSERT_GT(write.length, 0u);
      at += write.length;
    }
    EXPECT_EQ(at, size) << "the requests end elsewhere than the file";
  }

  std::unique_ptr<SshdServer> logging_;
  std::shared_ptr<zyr::testing::FakeClock> clock_ = zyr::testing::FakeClock::make();
};

// libssh2's largest write request.
constexpr std::uint64_t kLargestRequest = 30000;

TEST_F(SftpWireTest, EveryByteGoesOnceInOrderInWholeRequests) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t offset;  // a resume from here; 0 is a push
    std::size_t window_bytes;
    std::uint64_t request;  // the length of every request but the last, which is no longer
  };
  const std::size_t window = SftpTuning{}.write_window_bytes;
  const std::vector<Case> cases = {
      {"three pieces, one request", 20000, 0, window, 20000},
      {"push, more than a window", window + (1 << 20) + 100, 0, window, kLargestRequest},
      {"push, a window of one piece", 50000, 0, 8192, 8192},
      {"resume at an offset", (1 << 20) + 5, 300001, window, kLargestRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("wire-{}.bin", static_cast<int>(&c - cases.data()));
    const std::string content = pattern(c.size, 5);
    if (c.offset > 0) logging_->put_remote_file(name, content.substr(0, c.offset));
    SftpConfig record = key_record(*logging_);
    record.tuning.write_window_bytes = c.window_bytes;
    Progress progress;
    auto handler = std::make_unique<SftpHandler>(record);
    const auto result = runtime_.block_on(
        handler->resume_transfer(local_file("w.bin", content), name, recorder(&progress), nullptr, c.offset));
    ASSERT_EQ(display(result), "success");
    EXPECT_EQ(peers::read_file(logging_->remote_folder() / name), content);
    const auto writes = logging_->sftp_writes(name);
    expect_contiguous(writes, c.offset, c.size);
    ASSERT_FALSE(writes.empty());
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].length, c.request) << i;
    EXPECT_LE(writes.back().length, c.request);
    EXPECT_EQ(progress, pieces(c.offset, c.size));
  }
}

// The server stops answering after the first piece; a throttle on a fake clock
// (one piece a second, so a sleep before every further piece) counts what the
// push admits meanwhile. It must go on until 2 MiB await replies before the
// server answers again: with a smaller window it would wait for a reply and
// fail at the time limit instead.
TEST_F(SftpWireTest, TwoMebibytesAwaitRepliesWhileTheServerIsSilent) {
  constexpr std::uint64_t kUnanswered = 2 << 20;
  const std::string content = pattern(3 << 20, 8);
  Progress progress;
  std::uint64_t most_unanswered = 0;
  SshdServer* server = logging_.get();
  clock_->on_sleep([&, server](std::size_t sleep) {
    if (sleep == 1) server->freeze();
    // Each sleep admits the next piece: the sleep's number plus one are out.
    const std::uint64_t acknowledged = progress.empty() ? 0 : progress.back().first;
    const std::uint64_t unanswered = (sleep + 1) * 8192 - acknowledged;
    if (most_unanswered < kUnanswered && unanswered >= kUnanswered) server->thaw();
    most_unanswered = std::max(most_unanswered, unanswered);
  });
  SftpConfig record = key_record(*logging_);
  record.tuning.throttle_clock = clock_;
  Throttle throttle(8192);
  ASSERT_EQ(display(push(record, local_file("silent.bin", content), "silent.bin", &progress, &throttle)),
            "success");
  EXPECT_GE(most_unanswered, kUnanswered);
  EXPECT_EQ(peers::read_file(logging_->remote_folder() / "silent.bin"), content);
  expect_contiguous(logging_->sftp_writes("silent.bin"), 0, content.size());
  EXPECT_EQ(progress, pieces(0, content.size()));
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

  const std::string content = pattern(2 * SftpTuning{}.write_window_bytes, 9);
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
