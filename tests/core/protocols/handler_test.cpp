/*
 * Tests for the shared handler error type and for the default behaviours that LocalHandler takes
 * from the handler base. TransferError has a display text for users and a debug text shaped like a
 * tagged record, and the tests pin both. The Io error keeps the raw errno beside a
 * std::error_code, so callers can match either one. The tests also cover the shared SHA-256 file
 * digest and show that the local checksum returns exactly what it returns, whether it succeeds or
 * fails.
 */
#include "core/protocols/handler.hpp"

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocols/local.hpp"
#include "core/protocols/protocol_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

// Each case pins both renderings of one error kind. The debug form quotes its strings and escapes
// quotes and newlines, while the display form keeps them raw.
TEST(TransferError, DisplayAndDebugForms) {
  struct Case {
    TransferError error;
    std::string display;
    std::string debug;
  };
  // For Io, both forms end with the OS message plus "(os error N)". With ENOENT that is "No such
  // file or directory (os error 2)".
  const std::vector<Case> cases = {
      {TransferError::source_not_found("/in/a b"), "Source file not found: /in/a b",
       R"x(SourceNotFound("/in/a b"))x"},
      {TransferError::destination_invalid("x"), "Destination path invalid: x",
       R"x(DestinationInvalid("x"))x"},
      {TransferError::io(ENOENT), "IO error: No such file or directory (os error 2)",
       R"x(Io { os_errno: 2, message: "No such file or directory (os error 2)" })x"},
      {TransferError::checksum_mismatch("aa", "bb"), "Checksum mismatch: expected aa, got bb",
       R"x(ChecksumMismatch { expected: "aa", actual: "bb" })x"},
      {TransferError::transfer_failed("say \"hi\"\n"), "Transfer failed: say \"hi\"\n",
       R"x(TransferFailed("say \"hi\"\n"))x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Io stores the errno and a system_category error_code, so the code compares equal to the portable
// std::errc::is_a_directory.
TEST(TransferError, IoCarriesTheErrnoAndAnErrorCode) {
  const auto error = TransferError::io(EISDIR);
  const auto* io = std::get_if<TransferError::Io>(&error.value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->os_errno, EISDIR);
  EXPECT_EQ(io->code, std::error_code(EISDIR, std::system_category()));
  EXPECT_TRUE(io->code == std::errc::is_a_directory);
}

// The default size lookup never fails for a missing local path. It reports 0, so a missing file
// looks the same as an empty one.
TEST(DefaultGetFileSize, IsTheLocalLengthOrZero) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  write_file(dir / "empty", "");
  LocalHandler handler;
  struct Case {
    std::string path;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {(dir / "ten").string(), 10}, {(dir / "empty").string(), 0}, {(dir / "missing").string(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto size = testing::run(handler.get_file_size(c.path));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, c.size);
  }
}

// The offset of 1000 is past the 10-byte source and is ignored. The 4-byte destination is fully
// overwritten, and progress comes once as (10, 10).
TEST(DefaultResumeTransfer, IgnoresTheOffsetAndCopiesTheWholeFile) {
  TempDir dir;
  write_file(dir / "src", "0123456789");
  write_file(dir / "dst", "0123");
  LocalHandler handler;
  testing::ProgressLog log;
  auto result = testing::run(
      handler.resume_transfer((dir / "src").string(), (dir / "dst").string(), log.callback(), nullptr, 1000));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(dir / "dst"), "0123456789");
  EXPECT_EQ(log.calls(), (std::vector<testing::ProgressLog::Call>{{10, 10}}));
}

TEST(FileSha256Hex, DigestsOfKnownInputs) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"empty", "", testing::kEmptySha256},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Spans many 8192-byte reads and ends inside one.
      {"million", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // For the million case, 122 full 8192-byte reads cover 999424 bytes, and a last short read of
  // 576 bytes covers the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.content);
    auto digest = file_sha256_hex((dir / c.name).string());
    ASSERT_TRUE(digest.has_value()) << digest.error().display();
    EXPECT_EQ(*digest, c.digest);
  }
}

// A missing source maps to SourceNotFound carrying the exact path string, not to Io(ENOENT).
TEST(FileSha256Hex, MissingPathIsSourceNotFoundWithThePath) {
  TempDir dir;
  const std::string path = (dir / "nope").string();
  auto digest = file_sha256_hex(path);
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), TransferError::source_not_found(path));
}

// Opening a directory succeeds, but reading it fails, so the error is Io(EISDIR) rather than
// SourceNotFound.
TEST(FileSha256Hex, AFolderIsAnIoError) {
  TempDir dir;
  auto digest = file_sha256_hex(dir.path().string());
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), TransferError::io(EISDIR));
}

// The two results must match both on success and in the error kind for a missing path.
TEST(LocalHandler, ChecksumIsTheSharedProcedure) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  LocalHandler handler;
  EXPECT_EQ(handler.calculate_checksum((dir / "abc").string()), file_sha256_hex((dir / "abc").string()));
  EXPECT_EQ(handler.calculate_checksum((dir / "nope").string()).error().kind(),
            TransferError::Kind::SourceNotFound);
}

}  // namespace
}  // namespace zyr::core::protocols
