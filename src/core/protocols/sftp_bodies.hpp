#pragma once
// The blocking bodies of the SFTP handler. Each runs on one blocking-pool
// thread, owns everything it uses, opens its own connection and releases it
// before returning. Every remote failure is TransferFailed with its fixed text.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/protocols/handler.hpp"
#include "core/protocols/sftp.hpp"
#include "util/file_io.hpp"

namespace zyr::core::protocols::sftp {

// Size of one write piece when pushing and of the throttle's slices when pulling.
inline constexpr std::size_t kPieceBytes = 8192;

// A push (offset 0) or a resumed push (offset above 0) of a local file.
struct PushJob {
  SftpConfig record;
  std::string destination;  // remote path
  // The local source, read from `offset` on with positioned reads; the first
  // piece was read by the calling task so that a source that cannot be read
  // fails before any connection.
  files::UniqueFd source;
  std::vector<char> first_piece;
  std::uint64_t offset = 0;  // checkpoint: bytes the remote file holds already
  std::uint64_t total = 0;   // the source's size, as given to `progress`
  std::uint64_t bytes_per_second = 0;
  ProgressCallback progress;
};

// Reads up to kPieceBytes at `position`, repeating short reads, so that every
// piece but the last is whole. Fills `piece` (resized to what was read; empty at
// the end of the file) or returns the failed read.
[[nodiscard]] std::expected<void, files::OsError> read_piece(int fd, std::uint64_t position,
                                                             std::vector<char>& piece);

// Creates or truncates the remote file (offset 0), or opens the existing one
// and overwrites it from `offset` on, then closes it explicitly.
[[nodiscard]] TransferResult push_body(PushJob& job);

struct PullJob {
  SftpConfig record;
  std::string remote_path;
  std::string local_path;
  std::uint64_t bytes_per_second = 0;
};

struct PullOutcome {
  std::uint64_t bytes_written = 0;
  std::uint64_t remote_size = 0;  // from the open file's attributes; 0 when absent
};

// Downloads into a temporary sibling of the local path that replaces it only
// once the whole remote file was written (the server's end-of-file status came
// where the bytes read end; see RemoteReader), and only when the bytes read match
// the size the server gave for the open file ("Remote file size {} differs
// from the {} bytes read" otherwise); without a size from the server nothing
// is compared.
[[nodiscard]] std::expected<PullOutcome, TransferError> pull_body(const PullJob& job);

// The size the server reports for `remote_path` (links followed), 0 when none.
[[nodiscard]] std::expected<std::uint64_t, TransferError> remote_size_body(const SftpConfig& record,
                                                                           const std::string& remote_path);

}  // namespace zyr::core::protocols::sftp
