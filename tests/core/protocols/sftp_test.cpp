/*
 * Tests the SFTP handler against real sshd servers on loopback: pushes, pulls, resumes, each login
 * choice, host-key checks, connection failures, size and checksum, throttling, and servers that
 * die or freeze mid-transfer. The SftpTest fixture starts one server for the whole suite and gives
 * each test its own temporary folder with a known_hosts file for that server. It also builds
 * config records that point at a server, and runs each handler operation to completion through the
 * fixture's runtime with block_on. Subclasses start extra servers with special options (request
 * logging, two host keys, RSA host key only, one that is broken on purpose) and overwrite
 * known_hosts with that server's line, so their records must name that server. Throttle tests put
 * a fake clock into the record's tuning: its recorded sleeps stand in for waits, and its on_sleep
 * hook lets a test change the remote file or break the server at the first wait.
 */
#include "core/protocols/sftp.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh2.h>

#include "core/protocols/sftp_known_hosts.hpp"
#include "core/throttle.hpp"
#include "peers/peer_process.hpp"
#include "peers/sshd_fixture.hpp"
#include "support/as_user.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core::protocols {
namespace {

namespace fs = std::filesystem;
namespace peers = zyr::testing;
using peers::SshdServer;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Bytes that differ from piece to piece, so that a misplaced piece shows.
std::string pattern(std::size_t size, char salt = 0) {
  // Zero-filled first so that size 0 yields an empty string and the loop simply does nothing.
  std::string bytes(size, '\0');
  // Byte i is (31*i + i/8192 + salt) mod 256. The 31*i term alone repeats every 256 bytes, so
  // every 8192-byte piece would be identical. The i/8192 term shifts each piece: byte 0 is salt,
  // while byte 8192 is (253952 + 1 + salt) mod 256 = salt + 1, because 253952 is a multiple of
  // 256.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 8192 + salt) & 0xff);
  return bytes;
}

std::string display(const TransferResult& result) {
  // Folds both outcomes into one string so that a test can compare success and exact failure text
  // with a single EXPECT_EQ.
  return result ? std::string("success") : result.error().display();
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // rfind starting at position 0 can only match at position 0, so this is a prefix test that does
  // not scan the rest of the text.
  return text.rfind(prefix, 0) == 0;
}

// One sshd per suite; tests that break their server start their own.
class SftpTest : public ::testing::Test {
 protected:
  // The rsa_user_key option is what lets RsaUserKeysLogIn find RSA user keys on the shared server.
  static void SetUpTestSuite() {
    auto started = SshdServer::start({.rsa_user_key = true});
    if (started) {
      // A start failure is kept as text rather than failing here, so that each test's SetUp can
      // choose between skipping and failing.
      server_ = std::move(*started);
    } else {
      // start_error_ is set only when server_ stays null, which is why SetUp may dereference it
      // inside its null check.
      start_error_ = started.error();
    }
  }
  static void TearDownTestSuite() {
    // Both statics are cleared so that a later suite in the same process starts from a clean
    // state.
    server_.reset();
    start_error_.reset();
  }

  void SetUp() override {
    // Every test, including those of subclasses that start servers of their own, first needs the
    // shared server, since their SetUp calls this one before anything else.
    if (server_ == nullptr) {
      // CI runs as root, where the server must start; elsewhere it may lack
      // the rights sshd needs.
      if (::geteuid() != 0) GTEST_SKIP() << "sshd could not start without root: " << *start_error_;
      // FAIL returns from SetUp, so the known_hosts setup below never runs without a server.
      FAIL() << *start_error_;
    }
    // The file lives inside this test's own temporary folder, so each test starts with a fresh
    // known_hosts and tests cannot see each other's entries.
    known_hosts_ = local_ / "known_hosts";
    // Holds only the shared server's line; subclasses and some tests overwrite it when they talk
    // to another server.
    write_known_hosts(server().known_hosts_line() + "\n");
  }

  // No null check: this is valid only after SetUp has passed its check, or in a test that SetUp
  // did not skip.
  static SshdServer& server() { return *server_; }

  // Replaces the whole file each time, so the previous server's line is gone unless the caller
  // writes it again.
  void write_known_hosts(const std::string& content) const { peers::write_file(known_hosts_, content); }

  // A key login as the given server's user on its port, with no password set, checked against this
  // test's known_hosts file.
  SftpConfig key_record(const SshdServer& target) const {
    SftpConfig record;
    record.host = "127.0.0.1";
    record.username = target.user();
    record.private_key_path = target.key_path().string();
    record.port = target.port();
    record.known_hosts_path = known_hosts_.string();
    // Bounds far above any healthy step, so that a broken test fails instead
    // of hanging.
    record.tuning.connect_timeout = std::chrono::seconds(10);
    // operation_timeout is lowered in the freeze test to make that test fail quickly; everywhere
    // else this bound should never be reached.
    record.tuning.operation_timeout = std::chrono::seconds(30);
    return record;
  }
  // The same record for the suite's shared server.
  SftpConfig key_record() const { return key_record(server()); }

  // A record pointing at a port where nothing listens: any connection fails.
  SftpConfig unreachable_record() const {
    SftpConfig record = key_record();
    // Because this record fails at connect, a test that uses it and still gets another result
    // shows that the handler finished without connecting.
    record.port = peers::closed_port();
    return record;
  }

  // A relative remote path (see SshdServer::remote_folder) that names nothing
  // locally.
  std::string remote_name(const std::string& name) const {
    // A source that exists locally is pushed, as ALocalSourceIsPushedEvenWhenTheServerHasThatPath
    // shows, so a stray file of that name in the working folder would turn a pull test into a
    // push.
    EXPECT_FALSE(fs::exists(name)) << name << " exists in the working folder; the pull tests need it absent";
    // Returned unchanged: the check is the only purpose of this helper.
    return name;
  }

  std::string local_file(const std::string& name, const std::string& content) const {
    // Overwrites any earlier file of that name, which OneHandlerServesOperationsOneAfterAnother
    // relies on.
    peers::write_file(local_ / name, content);
    // Returns the full path, because a bare name would be looked up in the working folder rather
    // than in the temporary one.
    return (local_ / name).string();
  }

  // Despite its name, this also drives pulls: the handler's transfer picks the direction from
  // whether the source exists locally. A fresh handler is built for each call.
  TransferResult push(const SftpConfig& record, const std::string& source, const std::string& destination,
                      Progress* progress = nullptr, Throttle* throttle = nullptr) {
    auto handler = std::make_unique<SftpHandler>(record);
    // block_on waits for the whole transfer, so the server's files can be read as soon as this
    // returns.
    return runtime_.block_on(handler->transfer(source, destination, recorder(progress), throttle));
  }

  // The same as push, but through resume_transfer with the given offset and no throttle.
  TransferResult resume(const SftpConfig& record, const std::string& source, const std::string& destination,
                        std::uint64_t offset, Progress* progress = nullptr) {
    auto handler = std::make_unique<SftpHandler>(record);
    // Unlike push, resume never pulls: ResumeOfAMissingSourceNeverPulls expects source_not_found
    // for a source that is missing locally.
    return runtime_.block_on(
        handler->resume_transfer(source, destination, recorder(progress), nullptr, offset));
  }

  // Returns the size or a TransferError. FileSizeIsLocalWhenThePathExistsLocally shows that a
  // local path is answered without a connection.
  std::expected<std::uint64_t, TransferError> size_of(const SftpConfig& record, const std::string& path) {
    auto handler = std::make_unique<SftpHandler>(record);
    return runtime_.block_on(handler->get_file_size(path));
  }

  static ProgressCallback recorder(Progress* progress) {
    // A null progress pointer gives an empty callback, so the handler is passed no progress
    // callback at all.
    if (progress == nullptr) return {};
    // Captures the raw pointer: the vector must outlive the blocking call, which holds for the
    // locals that the tests pass in.
    return [progress](std::uint64_t done, std::uint64_t total) { progress->emplace_back(done, total); };
  }

  // inline statics shared by every test of the suite and its subclasses; only SetUpTestSuite and
  // TearDownTestSuite write them.
  static inline std::unique_ptr<SshdServer> server_;
  static inline std::optional<std::string> start_error_;

  // Each test gets its own temporary folder for local files and for known_hosts.
  peers::TempDir local_;
  fs::path known_hosts_;
  runtime::Runtime runtime_{2};
};

// --- push ---------------------------------------------------------------

TEST_F(SftpTest, PushSendsWholePiecesAndReportsProgressAfterEach) {
  // 20000 bytes split into 8192 + 8192 + 3616, so the last piece is a short one.
  const std::string content = pattern(20000);
  const std::string source = local_file("push.bin", content);
  Progress progress;
  ASSERT_EQ(display(push(key_record(), source, "pushed-20000.bin", &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "pushed-20000.bin"), content);
  // One progress call per acknowledged piece, carrying the running total and the full size.
  EXPECT_EQ(progress, (Progress{{8192, 20000}, {16384, 20000}, {20000, 20000}}));
}

// An absolute remote path is used as given, not resolved against the server's remote folder.
TEST_F(SftpTest, PushAcceptsAnAbsoluteRemotePath) {
  const std::string source = local_file("absolute.txt", "absolute");
  const fs::path target = server().remote_folder() / "absolute-target.txt";
  ASSERT_EQ(display(push(key_record(), source, target.string())), "success");
  EXPECT_EQ(peers::read_file(target), "absolute");
}

// The remote file starts with content so that the test can show it was truncated, not merely left
// alone.
TEST_F(SftpTest, PushOfAnEmptyFileTruncatesTheRemoteFileWithoutProgress) {
  server().put_remote_file("truncated.txt", "old content");
  const std::string source = local_file("empty.txt", "");
  Progress progress;
  ASSERT_EQ(display(push(key_record(), source, "truncated.txt", &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "truncated.txt"), "");
  // An empty source sends no piece, so the progress callback is never called.
  EXPECT_TRUE(progress.empty());
}

// The server's status code 2 must appear in the text next to the library's -31 code.
TEST_F(SftpTest, PushIntoAMissingRemoteFolderFailsToCreateTheFile) {
  const std::string source = local_file("a.txt", "a");
  const std::string message = display(push(key_record(), source, "no-such-folder/a.txt"));
  EXPECT_TRUE(
      starts_with(message, "Transfer failed: Failed to create remote file 'no-such-folder/a.txt': [-31] "))
      << message;
  EXPECT_NE(message.find("(SFTP status 2: no such file)"), std::string::npos) << message;
}

// The unreachable record proves the order of checks: had the handler connected first, the error
// would be a refused connection instead of EISDIR.
TEST_F(SftpTest, PushOfALocalFolderFailsWithIoBeforeConnecting) {
  fs::create_directory(local_ / "folder");
  const auto result = push(unreachable_record(), (local_ / "folder").string(), "folder");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TransferError::Kind::Io);
  // value is a variant, and std::get on the Io alternative throws if the kind check above were
  // wrong.
  EXPECT_EQ(std::get<TransferError::Io>(result.error().value).os_errno, EISDIR);
}

TEST_F(SftpTest, ALocalSourceIsPushedEvenWhenTheServerHasThatPath) {
  // Server and test share one file system, so the server has this path too.
  const std::string source = local_file("both-sides.txt", "local side");
  // The relative remote name lands in the server's remote folder, while the local source is left
  // as it was.
  ASSERT_EQ(display(push(key_record(), source, "from-both-sides.txt")), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "from-both-sides.txt"), "local side");
  EXPECT_EQ(peers::read_file(source), "local side");
}

// The pieces as the server saw them: 8192 bytes each at their offsets, in
// order, the last one shorter, however many are in flight.
class SftpWireTest : public SftpTest {
 protected:
  // Runs the base SetUp first, so the shared server and known_hosts exist, and stops if that
  // skipped or failed.
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // A second server that logs each SFTP write request, so that the tests can compare the exact
    // offsets and lengths on the wire.
    auto started = SshdServer::start({.log_sftp_requests = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    logging_ = std::move(*started);
    // known_hosts now holds only this server's line, so every record in these tests must come from
    // key_record(*logging_).
    write_known_hosts(logging_->known_hosts_line() + "\n");
  }

  // Pieces of 8192 bytes from `offset` to `size`, and the progress after each.
  static std::pair<std::vector<peers::SftpWrite>, Progress> pieces(std::uint64_t offset, std::uint64_t size) {
    // Example: offset 0 and size 20000 give writes {0,8192}, {8192,8192}, {16384,3616} and
    // progress 8192, 16384, 20000.
    std::vector<peers::SftpWrite> writes;
    Progress progress;
    for (std::uint64_t at = offset; at < size; at += 8192) {
      // The min keeps the last piece at exactly the bytes that remain, so no write goes past size.
      writes.push_back({at, std::min<std::uint64_t>(8192, size - at)});
      // Progress is the end of each piece, not its length, and is paired with the whole size even
      // on a resume.
      progress.emplace_back(at + writes.back().length, size);
    }
    return {writes, progress};
  }

  std::unique_ptr<SshdServer> logging_;
};

// Checks three things at once: the content, the server's log of writes and the client's progress.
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
  // One transfer shape: size, resume offset and number of pieces kept in flight.
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t offset;  // a resume from here; 0 is a push
    std::size_t window;
  };
  // The first case uses the default window from SftpTuning, and 4 MiB + 100 bytes needs far more
  // pieces than that window holds.
  const std::vector<Case> cases = {
      {"push, default window", (4 << 20) + 100, 0, SftpTuning{}.write_window_pieces},
      {"push, a window of 3", 100000, 0, 3},
      {"push, one piece at a time", 50000, 0, 1},
      {"resume at an offset", (1 << 20) + 5, 300001, SftpTuning{}.write_window_pieces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index comes from its distance to the vector's start, so each case writes a file
    // of its own.
    const std::string name = fmt::format("wire-{}.bin", static_cast<int>(&c - cases.data()));
    const std::string content = pattern(c.size, 5);
    // A resume refuses a remote file shorter than its offset, so the remote file gets the first
    // offset bytes of the content before the resume starts.
    if (c.offset > 0) logging_->put_remote_file(name, content.substr(0, c.offset));
    SftpConfig record = key_record(*logging_);
    record.tuning.write_window_pieces = c.window;
    Progress progress;
    // The test calls resume_transfer for every case, because a resume at offset 0 is a full push.
    auto handler = std::make_unique<SftpHandler>(record);
    const auto result = runtime_.block_on(
        handler->resume_transfer(local_file("w.bin", content), name, recorder(&progress), nullptr, c.offset));
    ASSERT_EQ(display(result), "success");
    EXPECT_EQ(peers::read_file(logging_->remote_folder() / name), content);
    // Expected writes begin at the offset; for the resume case the first is {300001, 8192}.
    const auto [writes, expected_progress] = pieces(c.offset, c.size);
    // Equality with the log means that no piece was split, merged, repeated or reordered on the
    // wire, whatever the window size.
    EXPECT_EQ(logging_->sftp_writes(name), writes);
    EXPECT_EQ(progress, expected_progress);
  }
}

// A server whose disk fills while a window of pieces is in flight: the first
// failing reply ends the push with its text, and only pieces the server
// acknowledged before it are reported.
TEST_F(SftpTest, ADiskThatFillsFailsThePushAtTheFirstFailingReply) {
  // Mounting needs root, so without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path full = server().remote_folder() / "full";
  fs::create_directory(full);
  // The tmpfs gets the remote folder's owner and group so that the server's user may create files
  // in it.
  struct stat owner {};
  ASSERT_EQ(::stat(server().remote_folder().c_str(), &owner), 0);
  // The mount holds 1 MiB while the push is 4 MiB, so the disk fills partway through.
  const std::string options = fmt::format("size=1m,mode=0755,uid={},gid={}", owner.st_uid, owner.st_gid);
  ASSERT_EQ(peers::run_command({"/usr/bin/mount", "-t", "tmpfs", "-o", options, "tmpfs", full.string()},
                               peers::inherited_environment())
                ->status,
            0);
  // The destructor unmounts on every way out of the test, including the early return of a failing
  // ASSERT below.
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
  // 1 MiB holds many 8192-byte pieces, so at least one must have been acknowledged.
  ASSERT_FALSE(progress.empty()) << "the first megabyte fits";
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // Progress entries are consecutive whole pieces: entry i reports (i+1)*8192, with no gaps and
    // no short piece.
    EXPECT_EQ(progress[i], (std::pair<std::uint64_t, std::uint64_t>{(i + 1) * 8192, content.size()}));
  }
  const std::string landed = peers::read_file(full / "big.bin");
  // No reported byte lies beyond what the server actually kept.
  EXPECT_LE(progress.back().first, landed.size()) << "a piece was reported that the server did not keep";
  EXPECT_LT(landed.size(), content.size());
  // What landed is an exact prefix of the content, so no piece was written at a wrong offset.
  EXPECT_EQ(landed, content.substr(0, landed.size()));
}

// --- pull ---------------------------------------------------------------

TEST_F(SftpTest, PullDownloadsAMissingLocalSourceAndLogsTheSizes) {
  // salt 7 sets this content apart from other files of the same size.
  const std::string content = pattern(20000, 7);
  server().put_remote_file("pull-20000.bin", content);
  // Captures info-level log lines from here until the end of the scope.
  const zyr::testing::CapturedLog log("info");
  Progress progress;
  const fs::path target = local_ / "pulled.bin";
  // remote_name ensures that nothing of that name exists locally, so this call pulls.
  ASSERT_EQ(display(push(key_record(), remote_name("pull-20000.bin"), target.string(), &progress)),
            "success");
  EXPECT_EQ(peers::read_file(target), content);
  // Pulls never call the progress callback here, unlike pushes.
  EXPECT_TRUE(progress.empty());
  const auto lines = log.lines();
  // Exactly one line: the completion summary, with the bytes read and the remote size.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "INFO zyr_agent::core::protocols::sftp: SFTP pull completed: 20000 bytes (remote size: 20000)");
}

// An empty remote file still yields a local file, of size zero.
TEST_F(SftpTest, PullOfAnEmptyRemoteFileCreatesAnEmptyLocalFile) {
  server().put_remote_file("pull-empty.bin", "");
  const zyr::testing::CapturedLog log("info");
  const fs::path target = local_ / "empty.bin";
  ASSERT_EQ(display(push(key_record(), remote_name("pull-empty.bin"), target.string())), "success");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // find rather than equality: only the summary's wording matters here, not its prefix.
  EXPECT_NE(lines[0].find("SFTP pull completed: 0 bytes (remote size: 0)"), std::string::npos) << lines[0];
}

// The local file exists but under another name than the remote one, so the missing remote name
// still makes this a pull.
TEST_F(SftpTest, PullOfAMissingRemoteFileFailsToOpenItAndKeepsTheLocalFile) {
  const std::string existing = local_file("kept.txt", "kept");
  const std::string message = display(push(key_record(), remote_name("pull-missing.bin"), existing));
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to open remote file 'pull-missing.bin': [-31] "))
      << message;
  // A failed open leaves the existing local file unchanged.
  EXPECT_EQ(peers::read_file(existing), "kept");
}

// The local parent folder does not exist, so creating the local file fails with errno 2.
TEST_F(SftpTest, PullIntoAMissingLocalFolderFailsToCreateTheLocalFile) {
  server().put_remote_file("pull-nowhere.bin", "x");
  const std::string target = (local_ / "missing" / "x.bin").string();
  EXPECT_EQ(
      display(push(key_record(), remote_name("pull-nowhere.bin"), target)),
      fmt::format("Transfer failed: Failed to create local file '{}': No such file or directory (os error 2)",
                  target));
}

// An existing local target is replaced only by a pull that succeeds.
TEST_F(SftpTest, PullReplacesAnExistingLocalFileAndLeavesNoTemporaryFile) {
  server().put_remote_file("pull-replace.bin", "new content");
  const std::string target = local_file("replaced.bin", "old");
  ASSERT_EQ(display(push(key_record(), remote_name("pull-replace.bin"), target)), "success");
  EXPECT_EQ(peers::read_file(target), "new content");
  std::vector<std::string> names;
  // Lists the test folder so that any file left behind besides the target would show up.
  for (const auto& entry : fs::directory_iterator(local_.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only known_hosts, written by SetUp, and the target remain, so no intermediate file outlives
  // the pull.
  EXPECT_EQ(names, (std::vector<std::string>{"known_hosts", "replaced.bin"}));
}

// --- resume -------------------------------------------------------------

TEST_F(SftpTest, ResumeAtZeroIsAFullPush) {
  // The old remote content is longer than the source, so a leftover tail would show.
  server().put_remote_file("resume-zero.bin", "longer old content that goes away");
  const std::string source = local_file("r.bin", "fresh");
  Progress progress;
  ASSERT_EQ(display(resume(key_record(), source, "resume-zero.bin", 0, &progress)), "success");
  // At offset 0 the remote file ends up holding exactly the source, so its old longer content is
  // cut away.
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-zero.bin"), "fresh");
  // One 5-byte piece gives a single progress report of (5, 5).
  EXPECT_EQ(progress, (Progress{{5, 5}}));
}

TEST_F(SftpTest, ResumeOverwritesFromTheOffsetAndKeepsBytesBeyondTheSource) {
  const std::string content = pattern(20000, 3);
  // The remote file has the first 5000 good bytes followed by 16000 x's, 21000 bytes in all.
  server().put_remote_file("resume-tail.bin", content.substr(0, 5000) + std::string(16000, 'x'));
  const std::string source = local_file("tail.bin", content);
  Progress progress;
  ASSERT_EQ(display(resume(key_record(), source, "resume-tail.bin", 5000, &progress)), "success");
  // Writing from 5000 to 20000 overwrites the x's up to byte 20000; the resume does not truncate,
  // so the last 1000 x's (bytes 20000 to 20999) stay.
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-tail.bin"), content + std::string(1000, 'x'));
  // 15000 bytes go as 8192 (ending at 13192) and then 6808 (ending at 20000).
  EXPECT_EQ(progress, (Progress{{13192, 20000}, {20000, 20000}}));
}

TEST_F(SftpTest, ResumeAtTheSourceSizeSendsNothing) {
  // offset 10 equals the source size of 10 bytes, so no piece is left to send.
  server().put_remote_file("resume-done.bin", "0123456789");
  const std::string source = local_file("done.bin", "abcdefghij");
  Progress progress;
  ASSERT_EQ(display(resume(key_record(), source, "resume-done.bin", 10, &progress)), "success");
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-done.bin"), "0123456789");
  // Nothing sent means no progress call, and the remote content stays as it was.
  EXPECT_TRUE(progress.empty());
}

TEST_F(SftpTest, ResumeRefusesARemoteFileShorterThanTheOffset) {
  // A 3-byte remote file against offset 5: the check compares the remote size with the offset.
  server().put_remote_file("resume-short.bin", "abc");
  const std::string source = local_file("short.bin", "0123456789");
  EXPECT_EQ(display(resume(key_record(), source, "resume-short.bin", 5)),
            "Transfer failed: Remote file size 3 is less than checkpoint offset 5");
  // The refusal leaves the remote file untouched.
  EXPECT_EQ(peers::read_file(server().remote_folder() / "resume-short.bin"), "abc");
}

// Above zero the remote file is opened as it exists rather than created, so a missing one fails to
// open.
TEST_F(SftpTest, ResumeAboveZeroNeedsAnExistingRemoteFile) {
  const std::string source = local_file("nothing.bin", "0123456789");
  const std::string message = display(resume(key_record(), source, "resume-absent.bin", 5));
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to open remote file 'resume-absent.bin': [-31] "))
      << message;
  // The failed open must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(server().remote_folder() / "resume-absent.bin"));
}

// The offset 11 is checked against the local size of 10. With the unreachable record, getting this
// message instead of a refused connection shows that the check comes first.
TEST_F(SftpTest, ResumeChecksTheOffsetBeforeConnecting) {
  const std::string source = local_file("ten.bin", "0123456789");
  EXPECT_EQ(display(resume(unreachable_record(), source, "x", 11)),
            "Transfer failed: Checkpoint offset 11 exceeds file size 10");
}

// Even though the server has the file, a resume with a source missing locally fails instead of
// pulling.
TEST_F(SftpTest, ResumeOfAMissingSourceNeverPulls) {
  server().put_remote_file("resume-source.bin", "remote");
  const std::string missing = remote_name("resume-source.bin");
  const auto result = resume(key_record(), missing, (local_ / "out.bin").string(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransferError::source_not_found(missing));
  // The failure writes nothing at the local destination.
  EXPECT_FALSE(fs::exists(local_ / "out.bin"));
}

// --- authentication -----------------------------------------------------

enum class Key { None, Plain, WithPassphrase, Unauthorised, Missing };
// Both Password and Passphrase are put into the record's single password field: with a key set it
// serves as the key's passphrase, and without one it serves as the login password.
enum class Secret { None, Password, WrongPassword, Passphrase };

// expected_prefix is matched as a prefix, because library error codes and texts follow it.
struct AuthCase {
  const char* name;
  Key key;
  Secret secret;
  std::string expected_prefix;  // "success" for a login that works
  // Marks the cases whose outcome depends on the server allowing password logins.
  bool needs_password_login;
};

TEST_F(SftpTest, EachAuthenticationChoiceAndItsFailure) {
  const std::vector<AuthCase> cases = {
      {"key", Key::Plain, Secret::None, "success", false},
      {"key with its passphrase", Key::WithPassphrase, Secret::Passphrase, "success", false},
      {"key with a wrong passphrase", Key::WithPassphrase, Secret::WrongPassword,
       "Transfer failed: Public key authentication failed: [", false},
      {"key needing a passphrase, none given", Key::WithPassphrase, Secret::None,
       "Transfer failed: Public key authentication failed: [", false},
      // The password would log in, but a refused key is never followed by it.
      {"unauthorised key and the right password", Key::Unauthorised, Secret::Password,
       "Transfer failed: Public key authentication failed: [-18] ", true},
      {"missing key file", Key::Missing, Secret::None, "Transfer failed: Public key authentication failed: [",
       false},
      {"password", Key::None, Secret::Password, "success", true},
      {"wrong password", Key::None, Secret::WrongPassword,
       "Transfer failed: Password authentication failed: [-18] ", false},
      {"nothing", Key::None, Secret::None, "Transfer failed: No authentication method provided", false},
  };
  // One local source shared by all cases; each case pushes it to its own remote name.
  const std::string source = local_file("auth.txt", "authenticated");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need a password login are skipped one by one with a printed note, instead of
    // GTEST_SKIP, so that the other cases still run.
    if (c.needs_password_login && !server().password_login()) {
      std::cout << "[ SKIPPED  ] " << c.name
                << ": password logins need the test account that only root can make\n";
      continue;
    }
    // Starts from the key record and then overrides both the key and the secret from the case.
    SftpConfig record = key_record();
    switch (c.key) {
      case Key::None:
        // With no key and no password, the handler has nothing to try, which gives the "nothing"
        // case its message.
        record.private_key_path.reset();
        break;
      case Key::Plain:
        record.private_key_path = server().key_path().string();
        break;
      case Key::WithPassphrase:
        record.private_key_path = server().passphrase_key_path().string();
        break;
      case Key::Unauthorised:
        record.private_key_path = server().unauthorised_key_path().string();
        break;
      case Key::Missing:
        // A path in the test folder that was never written, for the missing key file case.
        record.private_key_path = (local_ / "no-such-key").string();
        break;
    }
    switch (c.secret) {
      case Secret::None:
        record.password.reset();
        break;
      case Secret::Password:
        record.password = server().password();
        break;
      case Secret::WrongPassword:
        // A wrong passphrase is a wrong value in the same field, so one enum value serves both the
        // key and the password cases.
        record.password = "not the password";
        break;
      case Secret::Passphrase:
        record.password = server().passphrase();
        break;
    }
    // The case's index in the vector gives it a remote name of its own, so an earlier success
    // cannot satisfy a later check.
    const std::string target = fmt::format("auth-{}.txt", static_cast<int>(&c - cases.data()));
    const std::string message = display(push(record, source, target));
    EXPECT_TRUE(starts_with(message, c.expected_prefix)) << message;
    // The remote file exists exactly when the login succeeded, so a failed login wrote nothing.
    EXPECT_EQ(fs::exists(server().remote_folder() / target), c.expected_prefix == "success");
  }
}

// --- host keys ----------------------------------------------------------

enum class File { Written, Missing, Folder };

// A known_hosts setup and the exact message it must produce.
struct HostKeyCase {
  const char* name;
  std::string known_hosts;  // what a written file holds
  File file;
  // An exact comparison here, unlike the prefix comparison in the authentication cases.
  std::string expected;  // "success", or the whole failure text
};

// Each expected message embeds the port, the file path and the server's fingerprint, so the texts
// are built at run time.
TEST_F(SftpTest, HostKeyOutcomes) {
  const std::string line = server().known_hosts_line();
  const std::string name = fmt::format("[127.0.0.1]:{}", server().port());
  // The file holds no key at all for this host name.
  const std::string no_key = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} has no key "
      "for {} "
      "(the server presented its ssh-ed25519 key {})",
      server().port(), known_hosts_.string(), name, server().host_key_fingerprint());
  // The file holds keys for the host, but only of another type.
  const std::string other_types = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} holds no "
      "ssh-ed25519 key for {}, only ecdsa-sha2-nistp256 (the server presented its ssh-ed25519 key {})",
      server().port(), known_hosts_.string(), name, server().host_key_fingerprint());
  // The file holds a key of the same type that differs from the server's.
  const std::string different = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} holds a "
      "different "
      "key for {} than the server's ssh-ed25519 key {}",
      server().port(), known_hosts_.string(), name, server().host_key_fingerprint());
  // The server's own key appears on an @revoked line.
  const std::string revoked = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the server's ssh-ed25519 key {} is "
      "marked "
      "@revoked in the known-hosts file {}",
      server().port(), server().host_key_fingerprint(), known_hosts_.string());
  // Each case's known_hosts content is fully spelled out, so a failing case can be read without
  // running it.
  const std::vector<HostKeyCase> cases = {
      {"the server's key", line + "\n", File::Written, "success"},
      {"among other hosts", "example.org " + server().other_key() + "\n" + line + "\n", File::Written,
       "success"},
      {"in a list of names", "example.org," + line + "\n", File::Written, "success"},
      {"after lines libssh2 cannot parse",
       "# comment\nnot a known hosts line\n@cert-authority * " + server().other_key() + "\n" + name +
           " ssh-ed25519 !!!\n" + line + "\n",
       File::Written, "success"},
      {"a different key", name + " " + server().other_key() + "\n", File::Written, different},
      {"a different key before the right one", name + " " + server().other_key() + "\n" + line + "\n",
       File::Written, "success"},
      {"another host only",
       "[127.0.0.2]:" + std::to_string(server().port()) + " " + server().host_key() + "\n", File::Written,
       no_key},
      // OpenSSH files a server on another port than 22 only as [host]:port.
      {"the bare host name on a non-standard port", "127.0.0.1 " + server().host_key() + "\n", File::Written,
       no_key},
      // A key of another type is no mismatch: the server's type is not there.
      {"a key of another type only", name + " " + server().other_key("ecdsa-sha2-nistp256") + "\n",
       File::Written, other_types},
      {"an empty file", "", File::Written, no_key},
      {"no file", "", File::Missing, no_key},
      {"a folder at the path", "", File::Folder,
       fmt::format(
           "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} cannot "
           "be read: Is a directory (os error 21)",
           server().port(), known_hosts_.string())},
      // A revoked key fails whatever host pattern the @revoked line gives.
      {"the server's key revoked", "@revoked * " + server().host_key() + "\n" + line + "\n", File::Written,
       revoked},
      {"revoked for another host only", line + "\n@revoked\texample.org " + server().host_key() + " old\n",
       File::Written, revoked},
      {"another key revoked", "@revoked * " + server().other_key() + "\n" + line + "\n", File::Written,
       "success"},
  };
  // One local source shared by every case, pushed to the same remote name each time.
  const std::string source = local_file("hostkey.txt", "host key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first gives Missing a truly absent file and lets Folder create a directory; on the
    // next case remove also deletes that empty directory.
    fs::remove(known_hosts_);
    if (c.file == File::Written) write_known_hosts(c.known_hosts);
    if (c.file == File::Folder) fs::create_directory(known_hosts_);
    // Only the known_hosts file changes between cases; the record and the server stay the same.
    const std::string message = display(push(key_record(), source, "hostkey.txt"));
    EXPECT_EQ(message, c.expected);
  }
}

// SetUp already wrote this line; it is written again so that the hashing below starts from a known
// state.
TEST_F(SftpTest, AHashedEntryMatches) {
  write_known_hosts(server().known_hosts_line() + "\n");
  // hash_known_hosts rewrites the file with its host names hashed.
  ASSERT_TRUE(peers::hash_known_hosts(known_hosts_).has_value());
  // The hashed form of an OpenSSH known_hosts entry begins with |1|, so this shows that the
  // hashing took effect.
  ASSERT_EQ(peers::read_file(known_hosts_).rfind("|1|", 0), 0u) << "the entry was not hashed";
  EXPECT_EQ(display(push(key_record(), local_file("hashed.txt", "h"), "hashed.txt")), "success");
}

// The file is readable and writable only by its owner, and the load below runs as the nobody user,
// so the read must be denied.
TEST(SftpKnownHostsTest, AFileTheUserMayNotReadFailsTheLoad) {
  const peers::TempDir folder;
  const fs::path file = folder.path() / "known_hosts";
  peers::write_file(file, "example.org ssh-ed25519 AAAA\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string expected =
      fmt::format("the known-hosts file {} cannot be read: Permission denied (os error 13)", file.string());
  // The lambda reports through its return value: 0 for the expected error, 1 for another result, 2
  // when no session could be made.
  const auto status = peers::run_as_user(peers::kNobodyUid, peers::kNobodyGid, [&] {
    LIBSSH2_SESSION* session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (session == nullptr) return 2;
    const auto loaded = sftp::KnownHosts::load(session, file.string());
    const bool as_expected = !loaded && loaded.error() == expected;
    // Prints what was actually loaded, since the lambda's return value carries only a code.
    if (!as_expected) std::cerr << (loaded ? std::string("loaded") : loaded.error()) << "\n";
    // The session is freed before the result is returned, whatever the outcome of the load.
    libssh2_session_free(session);
    return as_expected ? 0 : 1;
  });
  // An empty status means that switching user was not possible, which only root can do, so the
  // test is skipped.
  if (!status) GTEST_SKIP() << "only root can read as another user";
  EXPECT_EQ(*status, 0);
}

// The algorithms for the key types held in known_hosts come first, with rsa-sha2-512 before
// rsa-sha2-256 before ssh-rsa, and the other supported ones follow in the library's order.
TEST(SftpKnownHostsTest, TheAlgorithmsOfTheHeldKeyTypesComeFirstMostWantedFirst) {
  struct Case {
    const char* name;
    std::vector<std::string_view> held;
    std::vector<std::string_view> supported;
    std::string expected;
  };
  // First case traced: ssh-rsa is held, so its algorithms 512, 256 and ssh-rsa lead, and then
  // ssh-ed25519, the only supported one left.
  const std::vector<Case> cases = {
      {"rsa-sha2 before ssh-rsa, whatever the library's order",
       {"ssh-rsa"},
       {"ssh-ed25519", "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"},
       "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519"},
      {"a library without rsa-sha2",
       {"ssh-rsa"},
       {"ecdsa-sha2-nistp256", "ssh-ed25519", "ssh-rsa", "ssh-dss"},
       "ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519,ssh-dss"},
      {"several held types",
       {"ssh-ed25519", "ecdsa-sha2-nistp256"},
       {"ecdsa-sha2-nistp256", "ssh-rsa", "ssh-ed25519"},
       "ssh-ed25519,ecdsa-sha2-nistp256,ssh-rsa"},
      {"nothing held", {}, {"ssh-ed25519"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sftp::hostkey_preference(c.held, c.supported), c.expected);
  }
}

TEST(SftpKnownHostsTest, ServersAreNamedAsOpenSshNamesThem) {
  // Port 22 is the only one written without brackets; every other port, 0 included, gets the
  // [host]:port form.
  EXPECT_EQ(sftp::known_hosts_name("files.example", 22), "files.example");
  EXPECT_EQ(sftp::known_hosts_name("files.example", 2222), "[files.example]:2222");
  EXPECT_EQ(sftp::known_hosts_name("10.0.0.1", 0), "[10.0.0.1]:0");
}

// HOME is pinned so that the fallback path can be predicted, and is restored at the end.
TEST(SftpKnownHostsTest, TheFileIsTheVariableOrTheHomeFoldersKnownHosts) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string expected;
  };
  const char* home = ::getenv("HOME");
  // An unset HOME is remembered as nullopt so that it can be unset again rather than set to an
  // empty string.
  const std::optional<std::string> saved_home =
      home != nullptr ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", "/home/agent", 1);
  // An empty variable counts as no variable and falls back to .ssh/known_hosts under HOME.
  const std::vector<Case> cases = {
      {"variable", "/etc/zyr/known_hosts", "/etc/zyr/known_hosts"},
      {"empty variable", "", "/home/agent/.ssh/known_hosts"},
      {"no variable", std::nullopt, "/home/agent/.ssh/known_hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) {
      ::setenv(sftp::kKnownHostsVariable, c.variable->c_str(), 1);
    } else {
      ::unsetenv(sftp::kKnownHostsVariable);
    }
    // The path is read from the environment on each call, so each case's setenv takes effect.
    EXPECT_EQ(sftp::known_hosts_path(), c.expected);
  }
  ::unsetenv(sftp::kKnownHostsVariable);
  // EXPECT failures do not return early, so this restore always runs.
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A server with two host keys: the client must offer first the algorithm whose
// key the known-hosts file holds, or the server may present the other one.
class SftpTwoHostKeysTest : public SftpTest {
 protected:
  // SetUp writes no known_hosts for this server; the test writes it once per key type.
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto started = SshdServer::start({.ecdsa_host_key = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    // Started with an extra ECDSA host key next to its ed25519 one.
    two_keys_ = std::move(*started);
  }
  std::unique_ptr<SshdServer> two_keys_;
};

// known_hosts holds only one of the two types each time; success for both shows that the client
// asked first for the algorithm of the key it can check.
TEST_F(SftpTwoHostKeysTest, TheAlgorithmOfTheKnownKeyIsPreferred) {
  const std::string source = local_file("two-keys.txt", "two keys");
  // Each type is tried with the same record and the same remote name; only the known_hosts content
  // changes.
  for (const std::string type : {"ssh-ed25519", "ecdsa-sha2-nistp256"}) {
    SCOPED_TRACE(type);
    write_known_hosts(two_keys_->known_hosts_line(type) + "\n");
    EXPECT_EQ(display(push(key_record(*two_keys_), source, "two-keys.txt")), "success");
  }
}

// --- RSA keys -----------------------------------------------------------

// OpenSSH 8.8 and later accept RSA keys only with rsa-sha2 signatures, which
// libssh2 makes from 1.11 on (the build's fallback, 1.10, cannot).
constexpr bool kLibraryHasRsaSha2 = LIBSSH2_VERSION_NUM >= 0x010b00;

// Skipped without rsa-sha2, since such a server refuses the key whatever the client does.
TEST_F(SftpTest, RsaUserKeysLogIn) {
  if (!kLibraryHasRsaSha2) GTEST_SKIP() << "this build's libssh2 " << LIBSSH2_VERSION << " has no rsa-sha2";
  struct Case {
    const char* name;
    fs::path key;
    // The format given to ssh-keygen -m for a converted copy, or nullptr to keep the key as it is.
    const char* format;  // ssh-keygen -m for a converted copy, nullptr to keep OpenSSH's own
    std::optional<std::string> passphrase;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"OpenSSH format", server().rsa_key_path(), nullptr, std::nullopt, "success"},
      {"with its passphrase", server().rsa_passphrase_key_path(), nullptr, server().passphrase(), "success"},
      {"PEM format", server().rsa_key_path(), "PEM", std::nullopt, "success"},
      {"PKCS#8 format", server().rsa_key_path(), "PKCS8", std::nullopt, "success"},
      {"a wrong passphrase", server().rsa_passphrase_key_path(), nullptr, "not the passphrase",
       "Transfer failed: Public key authentication failed: ["},
  };
  const std::string source = local_file("rsa.txt", "rsa");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, so converting it never changes the server's key files; the index
    // keeps the copies apart.
    const fs::path key = local_ / fmt::format("key-{}", static_cast<int>(&c - cases.data()));
    fs::copy_file(c.key, key);
    if (c.format != nullptr) {
      // Conversion happens in place on the copy, before the record points at it.
      ASSERT_TRUE(peers::convert_private_key(key, c.format).has_value());
    }
    SftpConfig record = key_record();
    record.private_key_path = key.string();
    // The passphrase goes into the password field, as in the authentication cases.
    record.password = c.passphrase;
    const std::string target = fmt::format("rsa-{}.txt", static_cast<int>(&c - cases.data()));
    const std::string message = display(push(record, source, target));
    EXPECT_TRUE(starts_with(message, c.expected_prefix)) << message;
    // No case, whether it fails or succeeds, may produce a message that contains this text.
    EXPECT_EQ(message.find("rsa-sha2 signatures"), std::string::npos) << message;
    // As with the other logins, the remote file exists only when the case succeeded.
    EXPECT_EQ(fs::exists(server().remote_folder() / target), c.expected_prefix == "success");
  }
}

// OpenSSH 9 offers only rsa-sha2-512 and rsa-sha2-256 for an RSA host key.
class SftpRsaHostTest : public SftpTest {
 protected:
  // Stops after a base skip or failure, and skips when the library lacks rsa-sha2.
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (!kLibraryHasRsaSha2) GTEST_SKIP() << "this build's libssh2 " << LIBSSH2_VERSION << " has no rsa-sha2";
    // This server has only an RSA host key.
    auto started = SshdServer::start({.rsa_host_key_only = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    rsa_only_ = std::move(*started);
  }
  std::unique_ptr<SshdServer> rsa_only_;
};

TEST_F(SftpRsaHostTest, AnRsaOnlyServerIsCheckedStrictly) {
  // The server's name in known_hosts, bracketed because its port is not 22.
  const std::string name = fmt::format("[127.0.0.1]:{}", rsa_only_->port());
  // Every failure text begins with this prefix, followed by what the file holds.
  const std::string failed =
      fmt::format("Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} ",
                  rsa_only_->port(), known_hosts_.string());
  // The server presents its RSA key, so each failure text names it by its ssh-rsa fingerprint.
  const std::string presented = "ssh-rsa key " + rsa_only_->host_key_fingerprint("ssh-rsa");
  const std::vector<HostKeyCase> cases = {
      {"its RSA key", rsa_only_->known_hosts_line("ssh-rsa") + "\n", File::Written, "success"},
      {"its RSA key hashed among others",
       "example.org " + rsa_only_->other_key("ssh-rsa") + "\n" + rsa_only_->known_hosts_line("ssh-rsa") +
           "\n",
       File::Written, "success"},
      {"another RSA key", name + " " + rsa_only_->other_key("ssh-rsa") + "\n", File::Written,
       failed + fmt::format("holds a different key for {} than the server's {}", name, presented)},
      {"an ed25519 key only", name + " " + rsa_only_->other_key() + "\n", File::Written,
       failed + fmt::format("holds no ssh-rsa key for {}, only ssh-ed25519 (the server presented its {})",
                            name, presented)},
      {"keys of two other types",
       name + " " + rsa_only_->other_key("ecdsa-sha2-nistp256") + "\n" + name + " " + rsa_only_->other_key() +
           "\n",
       File::Written,
       failed +
           fmt::format(
               "holds no ssh-rsa key for {}, only ssh-ed25519, ecdsa-sha2-nistp256 (the server presented "
               "its {})",
               name, presented)},
      {"no key", "", File::Written,
       failed + fmt::format("has no key for {} (the server presented its {})", name, presented)},
  };
  const std::string source = local_file("rsa-host.txt", "rsa host");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_known_hosts(c.known_hosts);
    // Only the case whose name says hashed has its file hashed after it was written.
    if (std::string_view(c.name).find("hashed") != std::string_view::npos) {
      ASSERT_TRUE(peers::hash_known_hosts(known_hosts_).has_value());
    }
    EXPECT_EQ(display(push(key_record(*rsa_only_), source, "rsa-host.txt")), c.expected);
  }
}

// --- connection ---------------------------------------------------------

TEST_F(SftpTest, ARefusedConnectionNamesHostAndPort) {
  // The port is taken from the record, because closed_port gives a different number each time.
  const SftpConfig record = unreachable_record();
  EXPECT_EQ(
      display(push(record, local_file("refused.txt", "r"), "refused.txt")),
      fmt::format("Transfer failed: Failed to connect to 127.0.0.1:{}: Connection refused (os error 111)",
                  record.port));
}

// A TCP listener that greets like some other protocol, so the SSH handshake cannot succeed.
TEST_F(SftpTest, APeerThatIsNoSshServerFailsTheHandshake) {
  const auto listening = peers::listen_on_loopback();
  ASSERT_TRUE(listening.has_value()) << listening.error();
  const int listener = listening->fd;
  // A single accept: the thread serves exactly one connection and then ends.
  std::thread peer([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    static constexpr char kGreeting[] = "220 this is not an SSH server\r\n";
    // sizeof - 1 leaves out the array's terminating NUL, and MSG_NOSIGNAL keeps a send to a client
    // that already hung up from raising SIGPIPE.
    [[maybe_unused]] const auto sent = ::send(connection, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
    ::close(connection);
  });
  SftpConfig record = key_record();
  record.port = listening->port;
  const std::string message = display(push(record, local_file("nossh.txt", "n"), "nossh.txt"));
  // The peer thread is joined before the listener is closed, so the accept never runs on a closed
  // descriptor.
  peer.join();
  ::close(listener);
  // Only the prefix is fixed; the library's code and text follow it.
  EXPECT_TRUE(starts_with(message, "Transfer failed: SSH handshake failed: [")) << message;
}

// --- size and checksum --------------------------------------------------

TEST_F(SftpTest, FileSizeIsLocalWhenThePathExistsLocally) {
  // The unreachable record proves that an existing local path is measured without any connection.
  const auto size = size_of(unreachable_record(), local_file("sized.bin", "12345"));
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, 5u);
}

TEST_F(SftpTest, FileSizeAsksTheServerOtherwise) {
  // 12345 bytes, not a multiple of 8192, so the size cannot come out right by counting whole
  // pieces.
  server().put_remote_file("size-remote.bin", pattern(12345));
  const auto size = size_of(key_record(), remote_name("size-remote.bin"));
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, 12345u);

  // A missing remote file gives a stat failure rather than a size of 0.
  const auto missing = size_of(key_record(), remote_name("size-missing.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(starts_with(missing.error().display(), "Transfer failed: Failed to stat remote file: [-31] "))
      << missing.error().display();
}

TEST_F(SftpTest, ChecksumIsTheLocalFilesSha256) {
  // The unreachable record shows that the checksum needs no connection.
  const auto handler = std::make_unique<SftpHandler>(unreachable_record());
  EXPECT_EQ(handler->calculate_checksum(local_file("abc.txt", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing local file gives source_not_found, the same error that a push of it gives.
  EXPECT_EQ(handler->calculate_checksum((local_ / "none").string()),
            std::unexpected(TransferError::source_not_found((local_ / "none").string())));
}

// --- throttle -----------------------------------------------------------

class SftpThrottleTest : public SftpTest {
 protected:
  // The fake clock goes into the record, so the handler's throttle waits are recorded instead of
  // taking time.
  SftpConfig throttled_record() {
    SftpConfig record = key_record();
    record.tuning.throttle_clock = clock_;
    return record;
  }
  // Made once per test, so the recorded sleeps start out empty.
  std::shared_ptr<zyr::testing::FakeClock> clock_ = zyr::testing::FakeClock::make();
};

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
  // The throttle passed in stays at zero bytes, so the handler counts against a throttle of its
  // own.
  EXPECT_EQ(throttle.bytes_in_window(), 0u) << "the lent throttle's own count is not shared";
}

TEST_F(SftpThrottleTest, APushKeepsToItsLimitWithAWindowInFlight) {
  // 100000 bytes per second admit 12 pieces (98304 bytes) a window: 1.7 %
  // below the limit, never above it, and nothing reaches the server before
  // the throttle admitted it.
  const std::string content = pattern(2 << 20, 4);
  const fs::path landed = server().remote_folder() / "limited.bin";
  std::vector<std::uint64_t> on_server_at_sleep;
  // Records how much the server holds at each wait, which shows that nothing went out ahead of the
  // throttle.
  clock_->on_sleep([&](std::size_t) { on_server_at_sleep.push_back(fs::file_size(landed)); });
  Throttle throttle(100000);
  const SteadyTime start = clock_->steady_now();
  ASSERT_EQ(display(push(throttled_record(), local_file("limited.bin", content), "limited.bin", nullptr,
                         &throttle)),
            "success");
  EXPECT_EQ(peers::read_file(landed), content);
  const auto sleeps = clock_->sleeps();
  // 12 pieces go out per second, and after 21 waits 252 pieces have gone out; the last 4 fit into
  // the 22nd second without a wait.
  ASSERT_EQ(sleeps.size(), 21u) << "256 pieces, 12 a second";
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], start + std::chrono::seconds(i + 1));
    // At wait i the server holds at most the (i+1) windows of 98304 bytes that the throttle has
    // admitted so far.
    EXPECT_LE(on_server_at_sleep[i], (i + 1) * 98304);
  }
}

TEST_F(SftpThrottleTest, APullIsThrottledAfterEachRead) {
  // The same 40000 bytes at 16384 per second as the push, so the pull's waits also fall at 1 s and
  // 2 s.
  const std::string content = pattern(40000, 2);
  server().put_remote_file("pull-throttled.bin", content);
  Throttle throttle(16384);
  const SteadyTime start = clock_->steady_now();
  const fs::path target = local_ / "pulled-throttled.bin";
  ASSERT_EQ(display(push(throttled_record(), remote_name("pull-throttled.bin"), target.string(), nullptr,
                         &throttle)),
            "success");
  EXPECT_EQ(peers::read_file(target), content);
  // Waits happen after reads, so a pull gets the same two waits as a push of the same size.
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
  // The shrink cuts 1 MiB down to 100000 bytes; the grow takes 100000 up to 200000. Each change is
  // applied at the first wait.
  const std::vector<Case> cases = {
      {"shrinks", 1 << 20, 100000},
      {"grows", 100000, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("changing-{}.bin", c.name);
    // put_remote_file returns the server-side path, so the test can resize the file directly.
    const fs::path remote = server().put_remote_file(name, pattern(c.remote_size, 6));
    // Reset for each case, together with a new on_sleep hook that replaces the previous case's
    // one.
    bool changed = false;
    clock_->on_sleep([&](std::size_t) {
      // std::exchange sets the flag and returns its old value, so only the first wait resizes the
      // file and later waits leave it alone.
      if (!std::exchange(changed, true)) fs::resize_file(remote, c.size_after_change);
    });
    const std::string target = local_file(fmt::format("good-{}.bin", c.name), "the good old copy");
    Throttle throttle(16384);
    const zyr::testing::CapturedLog log("info");
    EXPECT_EQ(display(push(throttled_record(), remote_name(name), target, nullptr, &throttle)),
              fmt::format("Transfer failed: Remote file size {} differs from the {} bytes read",
                          c.remote_size, c.size_after_change));
    const std::string kept = peers::read_file(target);
    // The failed pull leaves the old local content in place, with no cut or mixed bytes.
    EXPECT_TRUE(kept == "the good old copy") << kept.size() << " bytes";
    // No info line means that no completion was logged for the failed pull.
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(SftpThrottleTest, WithoutAThrottleNothingWaits) {
  // The throttled record carries the fake clock, but no throttle is passed, so no wait is
  // recorded.
  ASSERT_EQ(display(push(throttled_record(), local_file("free.bin", pattern(40000)), "free.bin")), "success");
  EXPECT_TRUE(clock_->sleeps().empty());
}

// --- a server that goes away --------------------------------------------

// Each test breaks a server of its own; the throttle's first wait is the
// moment the server goes, which falls between two pieces of the transfer.
class SftpBrokenServerTest : public SftpTest {
 protected:
  // Each test gets its own server, because the test breaks it.
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto started = SshdServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    doomed_ = std::move(*started);
    // known_hosts now names only this server, so records must come from key_record(*doomed_).
    write_known_hosts(doomed_->known_hosts_line() + "\n");
  }

  // `broken_` tells afterwards whether the transfer got as far as the break.
  SftpConfig record_breaking_on_first_wait(void (SshdServer::*breaker)()) {
    // breaker is a member function pointer such as &SshdServer::kill_abruptly or
    // &SshdServer::freeze, called on this test's server.
    SftpConfig record = key_record(*doomed_);
    SshdServer* server = doomed_.get();
    // A new flag for each call, so that every attempt of the retry loop below starts with false;
    // the shared_ptr lets the callback and the test read the same flag.
    broken_ = std::make_shared<bool>(false);
    const auto clock = zyr::testing::FakeClock::make();
    clock->on_sleep([server, breaker, broken = broken_](std::size_t) {
      // Calls the breaker only at the first wait; later waits just set the flag again.
      if (!*broken) (server->*breaker)();
      *broken = true;
    });
    // The clock is new for each record, so sleeps recorded by one attempt do not carry into the
    // next.
    record.tuning.throttle_clock = clock;
    return record;
  }

  std::unique_ptr<SshdServer> doomed_;
  std::shared_ptr<bool> broken_;
};

TEST_F(SftpBrokenServerTest, AServerKilledDuringAPushFailsTheWrite) {
  Throttle throttle(16384);
  // At 16384 per second, the first wait comes after two pieces of the 40000 bytes, so the server
  // dies between the second and third pieces.
  const SftpConfig record = record_breaking_on_first_wait(&SshdServer::kill_abruptly);
  const std::string message =
      display(push(record, local_file("killed.bin", pattern(40000)), "killed.bin", nullptr, &throttle));
  // The flag shows that the transfer really reached the break, so the failure comes from the dead
  // server and not from an earlier step.
  EXPECT_TRUE(*broken_);
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to write data: [")) << message;
}

TEST_F(SftpBrokenServerTest, AServerKilledDuringAPullFailsTheReadAndLeavesNoLocalFile) {
  // Large enough that libssh2's read-ahead cannot already hold all of it.
  doomed_->put_remote_file("pull-killed.bin", pattern(4 << 20));
  Throttle throttle(16384);
  const SftpConfig record = record_breaking_on_first_wait(&SshdServer::kill_abruptly);
  const fs::path target = local_ / "pull-killed.bin";
  const std::string message =
      display(push(record, remote_name("pull-killed.bin"), target.string(), nullptr, &throttle));
  EXPECT_TRUE(*broken_);
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to read remote data: [")) << message;
  // With no earlier local file, the failed pull leaves nothing at the target path.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SftpBrokenServerTest, AServerThatStopsAnsweringFailsAtTheTimeLimit) {
  // One throttle for all attempts, since each attempt's handler counts against a throttle of its
  // own.
  Throttle throttle(16384);
  const std::string source = local_file("frozen.bin", pattern(40000));
  std::string message;
  // On a loaded machine the server may miss a short limit while it still
  // answers, before the transfer reaches the freeze; a longer one then. (A
  // limit that strikes inside the key exchange also leaks libssh2 1.10's
  // curve25519 buffers, which LeakSanitizer reports: the first limit is
  // generous for that reason.)
  for (const auto limit : {std::chrono::seconds(3), std::chrono::seconds(10), std::chrono::seconds(30)}) {
    // Each attempt gets a fresh flag and a fresh clock through this call.
    SftpConfig record = record_breaking_on_first_wait(&SshdServer::freeze);
    record.tuning.operation_timeout = limit;
    message = display(push(record, source, "frozen.bin", nullptr, &throttle));
    // A false flag means that the limit struck before the first wait, so the freeze never
    // happened; the next, longer limit is tried.
    if (*broken_) break;
  }
  // Even the 30-second attempt did not reach the first wait; the last message tells why.
  ASSERT_TRUE(*broken_) << "the transfer never reached its first piece: " << message;
  // -9 is the library's code that the limit produces, which separates a timeout from other write
  // failures.
  EXPECT_TRUE(starts_with(message, "Transfer failed: Failed to write data: [-9] ")) << message;
}

// --- the blocking work --------------------------------------------------

TEST_F(SftpTest, AnExceptionEscapingTheBlockingWorkFailsTheCall) {
  // A 4-byte source, so a single piece is sent and the callback throws on its one call.
  auto handler = std::make_unique<SftpHandler>(key_record());
  const ProgressCallback exploding = [](std::uint64_t, std::uint64_t) {
    throw std::runtime_error("progress exploded");
  };
  const auto result = runtime_.block_on(
      handler->transfer(local_file("explode.bin", "boom"), "explode.bin", exploding, nullptr));
  // The exception does not escape block_on: it comes back as an error whose text carries the
  // exception's message.
  EXPECT_EQ(display(result), "Transfer failed: Blocking task error: progress exploded");
}

TEST_F(SftpTest, OneHandlerServesOperationsOneAfterAnother) {
  // One handler is reused for all three rounds, unlike the helpers, which build a new one per
  // call.
  auto handler = std::make_unique<SftpHandler>(key_record());
  for (int i = 0; i < 3; ++i) {
    const std::string content = fmt::format("round {}", i);
    // Each round rewrites the same local file and pushes it to the same remote name, so every
    // round must overwrite the last one.
    const auto result =
        runtime_.block_on(handler->transfer(local_file("again.txt", content), "again.txt", {}, nullptr));
    ASSERT_EQ(display(result), "success");
    // Each round's remote content must match that round's text, so a stale connection or file
    // state would show.
    EXPECT_EQ(peers::read_file(server().remote_folder() / "again.txt"), content);
  }
}

}  // namespace
}  // namespace zyr::core::protocols
