/*
 * Checks BridgeHandler, which copies a file from a source endpoint to a destination endpoint in
 * buffer-sized pieces, reports progress after each piece, and can verify the copy with SHA-256.
 * The helper bridge builds a handler from a BridgeConfig and runs one transfer to completion. The
 * cases cover defaults, endpoint path precedence, creation of destination folders, the text of
 * each failing step, a source changed mid-copy, a zero buffer, a throwing progress callback,
 * resume and the checksum method. Failing cases also check that the source and the directory
 * listing are unchanged.
 */
#include "core/protocols/bridge.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocols/protocol_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

namespace fs = std::filesystem;
using testing::kEmptySha256;
using testing::names_in;
using testing::pattern_bytes;
using testing::ProgressLog;
using testing::run;
using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

BridgeConfig local_bridge() {
  // "local" as source and "file" as destination are both accepted protocols; every other field
  // keeps its default.
  BridgeConfig config;
  config.source.protocol = "local";
  config.destination.protocol = "file";
  return config;
}

TransferResult bridge(const BridgeConfig& config, const fs::path& source, const fs::path& destination,
                      ProgressCallback progress = {}) {
  const BridgeHandler handler(config);
  return run(handler.transfer(source.string(), destination.string(), std::move(progress), nullptr));
}

TEST(BridgeHandler, ResolvesTheDefaultsAndKeepsTheConfiguration) {
  const BridgeHandler defaults(local_bridge());
  // An unset buffer_size resolves to 65536 and verify to true, yet config() still shows
  // buffer_size unset. The handler keeps the configuration as given and resolves defaults when
  // they are read.
  EXPECT_EQ(defaults.buffer_size(), 65536u);
  EXPECT_TRUE(defaults.verify());
  EXPECT_FALSE(defaults.config().buffer_size.has_value());

  BridgeConfig config = local_bridge();
  config.buffer_size = 10;
  config.verify = false;
  config.source.password = "secret";
  BridgeHandler explicit_handler(config);
  EXPECT_EQ(explicit_handler.buffer_size(), 10u);
  EXPECT_FALSE(explicit_handler.verify());
  // The endpoint's password is kept in the stored configuration.
  EXPECT_EQ(explicit_handler.config().source.password, "secret");
}

TEST(BridgeTransfer, CopiesWithProgressPerBufferAndVerifies) {
  TempDir dir;
  const std::string content = pattern_bytes(150'000);
  write_file(dir / "src", content);
  ProgressLog log;
  auto result = bridge(local_bridge(), dir / "src", dir / "dst", log.callback());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), content);
  // With 65536-byte buffers, 150000 bytes take three pieces, the last being 18928 bytes. Progress
  // is reported at 0, then at 65536, 131072 and 150000, each time with the total 150000.
  EXPECT_EQ(log.calls(), (std::vector<ProgressLog::Call>{
                             {0, 150'000}, {65'536, 150'000}, {131'072, 150'000}, {150'000, 150'000}}));
}

TEST(BridgeTransfer, CopiesWithVerificationOnOrOff) {
  for (bool verify : {true, false}) {
    SCOPED_TRACE(verify);
    TempDir dir;
    const std::string content = pattern_bytes(1000);
    write_file(dir / "src", content);
    BridgeConfig config = local_bridge();
    config.verify = verify;
    // A 64-byte buffer turns 1000 bytes into 16 pieces, fifteen full ones and a final 40, with and
    // without verification.
    config.buffer_size = 64;
    auto result = bridge(config, dir / "src", dir / "dst");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(read_file(dir / "dst"), content);
  }
}

TEST(BridgeTransfer, AnEmptySourceReportsZeroOnce) {
  TempDir dir;
  write_file(dir / "src", "");
  ProgressLog log;
  auto result = bridge(local_bridge(), dir / "src", dir / "dst", log.callback());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), "");
  // An empty source still yields an empty destination and exactly one progress call, (0, 0).
  EXPECT_EQ(log.calls(), (std::vector<ProgressLog::Call>{{0, 0}}));
}

TEST(BridgeTransfer, EndpointPathsWinOverArgumentsAndEmptyOnesFallBack) {
  TempDir dir;
  write_file(dir / "configured-src", "from config");
  write_file(dir / "argument-src", "from argument");
  BridgeConfig config = local_bridge();
  // A configured source path replaces the source argument. An unset destination path leaves the
  // destination argument in use.
  config.source.path = (dir / "configured-src").string();
  auto result = bridge(config, dir / "argument-src", dir / "dst");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), "from config");

  config = local_bridge();
  config.destination.path = (dir / "configured-dst").string();
  result = bridge(config, dir / "argument-src", dir / "argument-dst");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "configured-dst"), "from argument");
  // With a configured destination path, the destination argument is never created.
  EXPECT_FALSE(fs::exists(dir / "argument-dst"));
}

TEST(BridgeTransfer, CreatesMissingDestinationFolders) {
  TempDir dir;
  write_file(dir / "src", "payload");
  auto result = bridge(local_bridge(), dir / "src", dir / "x" / "y" / "dst");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "x" / "y" / "dst"), "payload");
}

TEST(BridgeTransfer, FailuresCarryTheirStepTexts) {
  TempDir dir;
  write_file(dir / "src", "payload");
  write_file(dir / "blocker", "a file where a folder is needed");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    std::string source_protocol;
    std::string destination_protocol;
    fs::path source;
    fs::path destination;
    std::string display;
  };
  // Each failing step prefixes its own text. The "missing source before protocol" case shows
  // source metadata is read before the source protocol is checked. sftp and ftp are refused as
  // unsupported, and a source equal to the destination is refused with its path.
  const std::vector<Case> cases = {
      {"missing source", "local", "local", dir / "missing", dir / "dst",
       "Transfer failed: Bridge source metadata: No such file or directory (os error 2)"},
      {"missing source before protocol", "sftp", "local", dir / "missing", dir / "dst",
       "Transfer failed: Bridge source metadata: No such file or directory (os error 2)"},
      {"source protocol", "sftp", "local", dir / "src", dir / "dst",
       "Transfer failed: Bridge source protocol 'sftp' not yet supported"},
      {"destination protocol", "file", "ftp", dir / "src", dir / "dst",
       "Transfer failed: Bridge destination protocol 'ftp' not yet supported"},
      {"folder as source", "local", "local", dir / "folder", dir / "dst",
       "Transfer failed: Bridge source read: Is a directory (os error 21)"},
      {"folder as destination", "local", "local", dir / "src", dir / "folder",
       "Transfer failed: Bridge dest create: Is a directory (os error 21)"},
      {"parent is a file", "local", "local", dir / "src", dir / "blocker" / "sub" / "dst",
       "Transfer failed: Bridge dest dir create: Not a directory (os error 20)"},
      {"same file", "local", "local", dir / "src", dir / "src",
       "Transfer failed: Source and destination are the same file: " + (dir / "src").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeConfig config = local_bridge();
    config.source.protocol = c.source_protocol;
    config.destination.protocol = c.destination_protocol;
    auto result = bridge(config, c.source, c.destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(read_file(dir / "src"), "payload");
    // After every failure the directory holds only the three entries made above, so no partial
    // destination or other file remains.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "folder", "src"}));
  }
}

TEST(BridgeTransfer, ASourceChangedDuringTheCopyIsAChecksumMismatch) {
  TempDir dir;
  write_file(dir / "src", "aaaabbbb");
  write_file(dir / "dst", "previous");
  BridgeConfig config = local_bridge();
  config.buffer_size = 4;
  const std::string source = (dir / "src").string();
  // After the first piece is copied, the second half of the source changes.
  auto tamper = [source](std::uint64_t done, std::uint64_t) {
    // With 4-byte buffers, done == 4 fires after the first piece. The rest of the copy then reads
    // "cccc" instead of "bbbb".
    if (done == 4) zyr::testing::write_file(source, "aaaacccc");
  };
  auto result = bridge(config, dir / "src", dir / "dst", tamper);
  ASSERT_FALSE(result.has_value());
  write_file(dir / "original", "aaaabbbb");
  const auto expected = file_sha256_hex((dir / "original").string());
  const auto actual = file_sha256_hex(source);
  ASSERT_TRUE(expected.has_value() && actual.has_value());
  // The mismatch carries the digest of the original content as expected and that of the changed
  // file as actual.
  EXPECT_EQ(result.error(), TransferError::checksum_mismatch(*expected, *actual));
  // The existing destination keeps its old content, and the listing shows nothing else was left
  // behind.
  EXPECT_EQ(read_file(dir / "dst"), "previous");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst", "original", "src"}));
}

TEST(BridgeTransfer, AZeroBufferSizeIsRefused) {
  TempDir dir;
  write_file(dir / "src", "payload");
  BridgeConfig config = local_bridge();
  config.buffer_size = 0;
  auto result = bridge(config, dir / "src", dir / "dst");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Transfer failed: Bridge buffer_size must be at least 1 byte");
  EXPECT_FALSE(fs::exists(dir / "dst"));
  // A zero buffer is refused before any destination is created, and calculate_checksum refuses it
  // with the same error.
  EXPECT_EQ(BridgeHandler(config).calculate_checksum((dir / "src").string()).error(), result.error());
}

TEST(BridgeTransfer, ATaskThatEndsAbnormallyIsBridgeTaskFailed) {
  TempDir dir;
  write_file(dir / "src", "payload");
  write_file(dir / "dst", "previous");
  auto explode = [](std::uint64_t, std::uint64_t) { throw std::runtime_error("progress exploded"); };
  auto result = bridge(local_bridge(), dir / "src", dir / "dst", explode);
  ASSERT_FALSE(result.has_value());
  // An exception thrown by the progress callback becomes "Bridge task failed" with the exception's
  // message, and the old destination content stays.
  EXPECT_EQ(result.error().display(), "Transfer failed: Bridge task failed: progress exploded");
  EXPECT_EQ(read_file(dir / "dst"), "previous");
}

TEST(BridgeTransfer, ResumeCopiesTheWholeFileAgain) {
  TempDir dir;
  write_file(dir / "src", "0123456789");
  write_file(dir / "dst", "01234");
  const BridgeHandler handler(local_bridge());
  // The offset of 5 matches the bytes already present, yet the result is the full source written
  // over the destination.
  auto result = run(handler.resume_transfer((dir / "src").string(), (dir / "dst").string(), {}, nullptr, 5));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), "0123456789");
}

TEST(BridgeChecksum, MatchesTheSharedProcedureAndHasItsOwnErrors) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "data", pattern_bytes(100'000));
  BridgeConfig config = local_bridge();
  config.buffer_size = 1000;
  BridgeHandler handler(config);
  // Hashing 100000 bytes with a 1000-byte buffer takes 100 reads, and the result must equal
  // file_sha256_hex. The empty file must give the known digest of no input.
  EXPECT_EQ(handler.calculate_checksum((dir / "empty").string()), kEmptySha256);
  EXPECT_EQ(handler.calculate_checksum((dir / "data").string()), file_sha256_hex((dir / "data").string()));

  struct Case {
    fs::path path;
    std::string display;
  };
  // A missing path fails at open. A directory opens but fails at read with error 21.
  const std::vector<Case> cases = {
      {dir / "missing", "Transfer failed: Bridge checksum open: No such file or directory (os error 2)"},
      {dir.path(), "Transfer failed: Bridge checksum read: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto digest = handler.calculate_checksum(c.path.string());
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().display(), c.display);
  }
}

}  // namespace
}  // namespace zyr::core::protocols
