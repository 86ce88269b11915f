/*
 * Copies bytes between descriptors with copy_file_range first. Once the kernel refuses the pair or
 * reports nothing moved, it falls back to read and write through a buffer allocated on first use.
 * FdCopier keeps that choice in in_kernel_, so the fallback lasts for the rest of the copier's
 * life, and piece_bytes reports the largest count the current mode can move.
 */
#include "util/fd_copy.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include "util/file_io.hpp"

namespace zyr::files {
namespace {

// The kernel does not copy this pair of files, as opposed to failing the copy.
bool refuses_pair(int os_errno) {
  switch (os_errno) {
    case EXDEV:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EBADF:
    case EPERM:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<std::size_t, OsError> copy_range(int in, int out, std::size_t max) {
  for (;;) {
    const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, max, 0);
    if (moved >= 0) return static_cast<std::size_t>(moved);
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
}

FdCopier::FdCopier(std::size_t buffer_bytes, KernelCopy kernel_copy)
    : kernel_copy_(kernel_copy), buffer_bytes_(std::max<std::size_t>(buffer_bytes, 1)) {}

std::size_t FdCopier::piece_bytes(std::size_t max) const {
  return in_kernel_ ? max : std::min(max, buffer_bytes_);
}

std::expected<std::size_t, OsError> FdCopier::move_some(int in, int out, std::size_t max) {
  if (in_kernel_) {
    const auto moved = kernel_copy_(in, out, max);
    // A kernel count of 0 is not taken as the end: it falls through to a read, which either
    // confirms the end or copies what the kernel would not.
    if (moved && *moved > 0) return moved;
    if (!moved && !refuses_pair(moved.error().os_errno)) return moved;
    in_kernel_ = false;
  }
  return read_and_write(in, out, max);
}

std::expected<std::size_t, OsError> FdCopier::read_and_write(int in, int out, std::size_t max) {
  // The buffer is sized once, at the first fallback, and reused for every later piece.
  if (buffer_.empty()) buffer_.resize(buffer_bytes_);
  const auto got = read_some(in, std::span(buffer_).first(piece_bytes(max)));
  if (!got || *got == 0) return got;
  if (auto written = write_all(out, std::span(buffer_).first(*got)); !written)
    return std::unexpected(written.error());
  return got;
}

}  // namespace zyr::files
