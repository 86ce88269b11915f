/*
 * Feeds a FIFO from the test's side: open_when_read retries a non-blocking open until a reader is
 * there, write pushes bytes through the descriptor that open left, and close, also run on
 * destruction, gives the reader end of file.
 */
#include "support/fifo_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/conditions.hpp"
#include "support/ignored_sigpipe.hpp"

namespace zyr::testing {

bool FifoWriter::open_when_read(std::chrono::seconds limit) {
  // A non-blocking open for writing fails with ENXIO while no reader is there.
  return wait_until(
      [this] {
        fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
      },
      limit);
}

bool FifoWriter::write(std::string_view bytes) {
  const IgnoredSigpipe ignored;
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A short write loops on the rest; any other failure, EPIPE included, gives false.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return fd_ >= 0;
}

void FifoWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zyr::testing
