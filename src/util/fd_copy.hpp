#pragma once
// Moving the bytes of one open file to another: in the kernel while it accepts
// the pair (copy_file_range(2): no copy through our memory), through a buffer
// of our own where it refuses them.

#include <cstddef>
#include <expected>
#include <vector>

#include "util/file_io.hpp"

namespace zyr::files {

// One copy_file_range(2) of up to `max` bytes from `in`'s file offset to
// `out`'s, both advanced by the count; EINTR is retried. The count moved (0 at
// the end of `in`), or the failure.
[[nodiscard]] std::expected<std::size_t, OsError> copy_range(int in, int out, std::size_t max);

// Moves bytes from one descriptor to another at their file offsets. Its buffer
// (of the size given) is allocated only once the kernel has refused, so a copy
// in the kernel costs no memory of ours. One thread at a time.
class FdCopier final {
 public:
  using KernelCopy = std::expected<std::size_t, OsError> (*)(int in, int out, std::size_t max);

  explicit FdCopier(std::size_t buffer_bytes, KernelCopy kernel_copy = copy_range);

  // Moves at most `max` bytes (at least 1) and returns how many; 0 only at the
  // end of `in`. Tries the kernel first. A refusal of the pair (EXDEV, EINVAL,
  // ENOSYS, EOPNOTSUPP, EBADF, EPERM, ETXTBSY) switches this copier to
  // read(2) and write(2) for good, and so does a count of 0, which some file
  // systems report for files they cannot copy: a read confirms the end. The
  // read/write form moves one read's worth, at most the buffer's size. Any
  // other failure is that of the failing call.
  [[nodiscard]] std::expected<std::size_t, OsError> move_some(int in, int out, std::size_t max);

  // The most one move_some can move with `max`: a read that returns less tells
  // a source that delivers in pieces (a pipe) or its end.
  std::size_t piece_bytes(std::size_t max) const;
  bool in_kernel() const { return in_kernel_; }

 private:
  [[nodiscard]] std::expected<std::size_t, OsError> read_and_write(int in, int out, std::size_t max);

  KernelCopy kernel_copy_;
  std::size_t buffer_bytes_;
  std::vector<char> buffer_;
  bool in_kernel_ = true;
};

}  // namespace zyr::files
