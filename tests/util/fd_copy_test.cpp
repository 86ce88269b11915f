/*
 * Tests FdCopier's choice between copying in the kernel and copying through read and write. Each
 * test fills a file "in", opens an empty "out" and drains "in" with move_all; fake kernel
 * functions passed to the constructor force a refusal, a false end or an error.
 */
#include "util/fd_copy.hpp"

#include <errno.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/file_io.hpp"

namespace zyr::files {
namespace {

using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

// The fakes are plain functions, so their call count and the errno they return live here; a test
// sets what it checks first.
int kernel_calls = 0;
int kernel_errno = 0;

std::expected<std::size_t, OsError> refusing_kernel(int, int, std::size_t) {
  ++kernel_calls;
  return std::unexpected(OsError{kernel_errno});
}

std::expected<std::size_t, OsError> kernel_at_end(int, int, std::size_t) {
  ++kernel_calls;
  return 0;
}

struct Pair {
  UniqueFd in;
  UniqueFd out;
};

Pair open_pair(const TempDir& dir, const std::string& content) {
  write_file(dir / "in", content);
  auto in = open_for_reading((dir / "in").string());
  auto out = open_file((dir / "out").string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(in && out);
  return {std::move(*in), std::move(*out)};
}

// Moves everything with pieces of at most `max`; the counts of each move.
std::vector<std::size_t> move_all(FdCopier& copier, const Pair& pair, std::size_t max) {
  std::vector<std::size_t> counts;
  for (;;) {
    const auto moved = copier.move_some(pair.in.get(), pair.out.get(), max);
    EXPECT_TRUE(moved.has_value()) << moved.error().display();
    if (!moved || *moved == 0) return counts;
    counts.push_back(*moved);
  }
}

TEST(FdCopier, CopiesInTheKernelWithoutABuffer) {
  TempDir dir;
  const std::string content(100'000, 'k');
  const Pair pair = open_pair(dir, content);
  FdCopier copier(16);
  // All 100,000 bytes go in one move, far beyond the 16 given to the constructor; the next move's
  // 0 ends move_all.
  EXPECT_EQ(move_all(copier, pair, 1 << 20), (std::vector<std::size_t>{100'000}));
  EXPECT_EQ(read_file(dir / "out"), content);
}

TEST(FdCopier, ARefusedPairFallsBackToReadAndWriteForGood) {
  for (const int refusal : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(refusal);
    TempDir dir;
    const Pair pair = open_pair(dir, "0123456789abcdefghij");
    kernel_calls = 0;
    kernel_errno = refusal;
    FdCopier copier(8, refusing_kernel);
    EXPECT_EQ(copier.piece_bytes(100), 100u);
    // After one refusal each piece is capped at 8, so 20 bytes move as 8, 8 and 4.
    EXPECT_EQ(move_all(copier, pair, 100), (std::vector<std::size_t>{8, 8, 4}));
    EXPECT_EQ(kernel_calls, 1);
    EXPECT_FALSE(copier.in_kernel());
    EXPECT_EQ(copier.piece_bytes(100), 8u);
    EXPECT_EQ(read_file(dir / "out"), "0123456789abcdefghij");
  }
}

TEST(FdCopier, AnEndReportedByTheKernelIsCheckedByARead) {
  TempDir dir;
  const Pair pair = open_pair(dir, "not empty");
  kernel_calls = 0;
  FdCopier copier(64, kernel_at_end);
  // The kernel's 0 is checked: a read finds the 9 bytes, and the count of 1 shows the later move
  // did not ask the kernel again.
  EXPECT_EQ(move_all(copier, pair, 100), (std::vector<std::size_t>{9}));
  EXPECT_EQ(kernel_calls, 1);
  EXPECT_EQ(read_file(dir / "out"), "not empty");
}

TEST(FdCopier, AFailureThatIsNoRefusalIsReturned) {
  TempDir dir;
  const Pair pair = open_pair(dir, "payload");
  kernel_errno = EIO;
  FdCopier copier(64, refusing_kernel);
  const auto moved = copier.move_some(pair.in.get(), pair.out.get(), 100);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().os_errno, EIO);
  // EIO is no refusal, so the copier stays with the kernel and nothing is written.
  EXPECT_TRUE(copier.in_kernel());
  EXPECT_EQ(read_file(dir / "out"), "");
}

}  // namespace
}  // namespace zyr::files
