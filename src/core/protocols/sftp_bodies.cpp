#include "core/protocols/sftp_bodies.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/protocols/replace_outcome.hpp"
#include "core/protocols/sftp_file_reader.hpp"
#include "core/protocols/sftp_session.hpp"
#include "core/protocols/sftp_write_window.hpp"
#include "core/throttle.hpp"
#include "util/replace_file.hpp"

namespace zyr::core::protocols::sftp {
namespace {

// Permission bits given when a remote file is opened or created.
constexpr long kRemoteFileMode = 0644;

// How long a wait for a reply runs before an abort is looked at again.
constexpr std::chrono::milliseconds kAbortCheckInterval{50};

std::unexpected<TransferError> failed(std::string message) {
  return std::unexpected(TransferError::transfer_failed(std::move(message)));
}

RemoteFile open_remote(const SftpConnection& connection, const std::string& path, unsigned long flags) {
  return RemoteFile(libssh2_sftp_open_ex(connection.sftp(), path.data(),
                                         static_cast<unsigned int>(path.size()), flags, kRemoteFileMode,
                                         LIBSSH2_SFTP_OPENFILE));
}

// Opens the remote destination of a push: created or truncated at offset 0;
// at a checkpoint the existing file, checked to hold at least `offset` bytes
// and positioned there.
std::expected<RemoteFile, TransferError> open_destination(const SftpConnection& connection,
                                                          const PushJob& job) {
  if (job.offset == 0) {
    RemoteFile file =
        open_remote(connection, job.destination, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC);
    if (file.get() == nullptr) {
      return failed(
          fmt::format("Failed to create remote file '{}': {}", job.destination, connection.take_error()));
    }
    return file;
  }
  RemoteFile file = open_remote(connection, job.destination, LIBSSH2_FXF_WRITE);
  if (file.get() == nullptr) {
    return failed(
        fmt::format("Failed to open remote file '{}': {}", job.destination, connection.take_error()));
  }
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (libssh2_sftp_fstat_ex(file.get(), &attributes, 0) != 0) {
    return failed(fmt::format("Failed to stat remote file: {}", connection.take_error()));
  }
  if ((attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 && attributes.filesize < job.offset) {
    return failed(fmt::format("Remote file size {} is less than checkpoint offset {}", attributes.filesize,
                              job.offset));
  }
  libssh2_sftp_seek64(file.get(), job.offset);
  return file;
}

// A pull asks for this many buffers ahead of what it has written.
constexpr std::size_t kPullBuffersInFlight = 4;

// A quarter of a second's budget under a bandwidth limit (the pull asks for
// four buffers ahead), in whole pieces, between one piece and `largest`.
std::size_t pull_buffer_bytes(std::size_t largest, std::uint64_t bytes_per_second) {
  const std::uint64_t quarter = bytes_per_second / 4 / kPieceBytes * kPieceBytes;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(quarter, kPieceBytes, std::max(largest, kPieceBytes)));
}

}  // namespace

std::expected<void, files::OsError> read_piece(int fd, std::uint64_t position, std::vector<char>& piece) {
  piece.resize(kPieceBytes);
  std::size_t filled = 0;
  while (filled < piece.size()) {
    const ssize_t got =
        ::pread(fd, piece.data() + filled, piece.size() - filled, static_cast<off_t>(position + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(files::OsError{errno});
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  piece.resize(filled);
  return {};
}

TransferResult push_body(PushJob& job) {
  auto connection = SftpConnection::open(job.record);
  if (!connection) return failed(std::move(connection.error()));
  auto file = open_destination(*connection, job);
  if (!file) return std::unexpected(std::move(file.error()));

  BlockingThrottle throttle(job.bytes_per_second, job.record.tuning.throttle_clock);
  // Under a limit the throttle may sleep before any piece: each one it
  // admitted goes out before the next is asked for, whole request or not.
  const bool limited = job.bytes_per_second != kUnlimitedBytesPerSecond;
  std::vector<char> piece = std::move(job.first_piece);
  std::uint64_t position = job.offset + piece.size();
  std::uint64_t sent = 0;
  bool more = !piece.empty();
  {
    WriteWindow window(*connection, file->get(), job.record.tuning.write_window_bytes, kPieceBytes,
                       job.record.tuning.operation_timeout);
    for (;;) {
      if (runtime::stop_requested()) {
        connection->abandon();
        return std::unexpected(TransferError::cancelled());
      }
      while (const auto done = window.take_acknowledged()) {
        sent += *done;
        if (job.progress) job.progress(job.offset + sent, job.total);
      }
      bool added = false;
      while (more && !window.full() && !(limited && added)) {
        throttle_blocking(throttle, piece.size());
        window.add(piece);
        added = true;
        // Pieces are whole until the end of the file, so a short one was the last.
        more = piece.size() == kPieceBytes;
        if (more) {
          if (auto read = read_piece(job.source.get(), position, piece); !read) {
            return std::unexpected(TransferError::io(read.error()));
          }
          position += piece.size();
          more = !piece.empty();
        }
        if (!more) window.end();
      }
      if (window.empty()) break;
      auto progressed = added && !window.sending_blocked() ? window.send(limited)
                                                           : window.wait_for_reply(kAbortCheckInterval);
      if (!progressed) return failed(fmt::format("Failed to write data: {}", progressed.error()));
    }
  }
  if (file->close() != 0)
    return failed(fmt::format("Failed to close remote file: {}", connection->take_error()));
  return {};
}

std::expected<PullOutcome, TransferError> pull_body(const PullJob& job) {
  auto connection = SftpConnection::open(job.record);
  if (!connection) return failed(std::move(connection.error()));
  const std::size_t buffer_bytes =
      pull_buffer_bytes(job.record.tuning.pull_buffer_bytes, job.bytes_per_second);
  auto file = RemoteReader::open(*connection, job.remote_path, kPullBuffersInFlight * buffer_bytes);
  if (!file) {
    if (file.error().opened) return failed(fmt::format("Failed to stat remote file: {}", file.error().text));
    return failed(fmt::format("Failed to open remote file '{}': {}", job.remote_path, file.error().text));
  }
  PullOutcome outcome;
  if (file->size()) outcome.remote_size = *file->size();

  // The source is remote, so no local file can be it.
  auto local = files::FileReplacement::begin(job.local_path, files::ReplaceOptions{});
  if (!local) {
    return failed(
        fmt::format("Failed to create local file '{}': {}", job.local_path, local.error().display()));
  }

  BlockingThrottle throttle(job.bytes_per_second, job.record.tuning.throttle_clock);
  // Every early end below abandons the connection: answers may still be on
  // their way, which no release should wait for. Dropping `local` removes the
  // temporary file.
  for (;;) {
    if (runtime::stop_requested()) {
      connection->abandon();
      return std::unexpected(TransferError::cancelled());
    }
    const auto arrived = file->next();
    if (!arrived) {
      connection->abandon();
      return failed(fmt::format("Failed to read remote data: {}", arrived.error()));
    }
    if (arrived->empty()) break;
    // The throttle goes by 8192-byte slices of what arrived; the local file
    // takes it in one write.
    for (std::size_t at = 0; at < arrived->size(); at += kPieceBytes) {
      throttle_blocking(throttle, std::min(arrived->size() - at, kPieceBytes));
    }
    if (auto written = files::write_all(local->fd(), *arrived); !written) {
      connection->abandon();
      return failed(fmt::format("Failed to write local data: {}", written.error().display()));
    }
    outcome.bytes_written += arrived->size();
  }
  file->close();
  // A file that changed while it was read (a shrink leaves a short copy) must
  // not replace a good one.
  if (file->size() && outcome.bytes_written != outcome.remote_size) {
    return failed(fmt::format("Remote file size {} differs from the {} bytes read", outcome.remote_size,
                              outcome.bytes_written));
  }
  if (auto committed = local->commit(); !committed) {
    if (auto common = common_replace_failure(committed.error())) return std::unexpected(std::move(*common));
    const files::OsError cause{committed.error().os_errno};
    if (committed.error().step == files::ReplaceError::Step::Write) {
      return failed(fmt::format("Failed to write local data: {}", cause.display()));
    }
    return failed(fmt::format("Failed to create local file '{}': {}", job.local_path, cause.display()));
  }
  return outcome;
}

std::expected<std::uint64_t, TransferError> remote_size_body(const SftpConfig& record,
                                                             const std::string& remote_path) {
  auto connection = SftpConnection::open(record);
  if (!connection) return failed(std::move(connection.error()));
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (libssh2_sftp_stat_ex(connection->sftp(), remote_path.data(),
                           static_cast<unsigned int>(remote_path.size()), LIBSSH2_SFTP_STAT,
                           &attributes) != 0) {
    return failed(fmt::format("Failed to stat remote file: {}", connection->take_error()));
  }
  return (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? attributes.filesize : 0;
}

}  // namespace zyr::core::protocols::sftp
