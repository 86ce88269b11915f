#pragma once
// The protocol handler interface: every way of moving one file (local copy,
// FTP/FTPS upload, SFTP push or pull, bridge copy) implements ProtocolHandler,
// reports failures as TransferError and may report progress through a
// ProgressCallback. Also here: the SHA-256 procedure shared by the local, FTP
// and SFTP handlers. Handlers are made by name in core/protocols/registry.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <variant>

#include "util/runtime/runtime.hpp"

namespace zyr::core {
class Throttle;
}  // namespace zyr::core

namespace zyr::files {
struct OsError;
}  // namespace zyr::files

namespace zyr::core::protocols {

// The one error type of every handler operation. The display text is the only
// rendering that leaves the transfer layer: the executor embeds it in its own
// messages and decides about retries from it.
struct TransferError {
  // The source path exactly as the caller passed it.
  struct SourceNotFound {
    std::string path;
    bool operator==(const SourceNotFound&) const = default;
  };
  struct DestinationInvalid {
    std::string message;
    bool operator==(const DestinationInvalid&) const = default;
  };
  // A failed operating-system call: its errno, and the same as an error code.
  struct Io {
    int os_errno = 0;
    std::error_code code;
    bool operator==(const Io&) const = default;
  };
  struct ChecksumMismatch {
    std::string expected;
    std::string actual;
    bool operator==(const ChecksumMismatch&) const = default;
  };
  // Every protocol-specific failure, with the text the failing step built.
  struct TransferFailed {
    std::string message;
    bool operator==(const TransferFailed&) const = default;
  };

  // Same order as the alternatives of `value`.
  enum class Kind { SourceNotFound, DestinationInvalid, Io, ChecksumMismatch, TransferFailed };

  std::variant<SourceNotFound, DestinationInvalid, Io, ChecksumMismatch, TransferFailed> value;

  static TransferError source_not_found(std::string path);
  static TransferError destination_invalid(std::string message);
  static TransferError io(int os_errno);
  static TransferError io(const files::OsError& error);
  static TransferError checksum_mismatch(std::string expected, std::string actual);
  static TransferError transfer_failed(std::string message);
  // TransferFailed "Transfer cancelled": the operation stopped because its
  // task was aborted (runtime::stop_requested), leaving no partial local file.
  static TransferError cancelled();

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // "Source file not found: {}", "Destination path invalid: {}", "IO error: {}"
  // (e.g. "IO error: No such file or directory (os error 2)"),
  // "Checksum mismatch: expected {}, got {}", "Transfer failed: {}".
  std::string display() const;
  // SourceNotFound("/a"), Io { os_errno: 2, message: "No such file or
  // directory (os error 2)" }, ChecksumMismatch { expected: "…", actual: "…" }.
  std::string debug() const;

  bool operator==(const TransferError&) const = default;
};

using TransferResult = std::expected<void, TransferError>;

// Called with (bytes_done, total_bytes). An empty function means "no progress
// reporting". The operation owns it and destroys it when it ends; a handler may
// call it from the task running the operation or from a blocking-pool thread, so
// it must be callable from any thread. It must not throw.
using ProgressCallback = std::function<void(std::uint64_t bytes_done, std::uint64_t total_bytes)>;

// A handler is immutable once made and may serve any number of operations, one
// after another or at once, from any thread. It must outlive every operation
// started on it. A `throttle` argument may be null; when given it is borrowed for
// the operation's duration (handlers that do not limit bandwidth ignore it).
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;

  // Moves one file from `source` to `destination`; what the two texts mean
  // depends on the handler.
  [[nodiscard]] virtual runtime::Task<TransferResult> transfer(std::string source, std::string destination,
                                                               ProgressCallback progress,
                                                               Throttle* throttle) const = 0;

  // Continues a transfer whose destination already holds `offset` bytes.
  // Default: ignores `offset` and runs `transfer` with the same arguments, so the
  // whole file is copied again.
  [[nodiscard]] virtual runtime::Task<TransferResult> resume_transfer(std::string source,
                                                                      std::string destination,
                                                                      ProgressCallback progress,
                                                                      Throttle* throttle,
                                                                      std::uint64_t offset) const;

  // The SHA-256 digest of a local file as 64 lower-case hex digits. Blocks the
  // calling thread while it reads the file.
  [[nodiscard]] virtual std::expected<std::string, TransferError> calculate_checksum(
      const std::string& path) const = 0;

  // Size of `path` in bytes. Default: the length from the local file-system
  // metadata (symbolic links followed), 0 when it cannot be read; never fails.
  [[nodiscard]] virtual runtime::Task<std::expected<std::uint64_t, TransferError>> get_file_size(
      std::string path) const;
};

// The SHA-256 digest of the local file `path` as 64 lower-case hex digits,
// streamed in 8192-byte reads (constant memory). Errors: SourceNotFound with
// `path` when its metadata cannot be read; Io when it cannot be opened or read
// (a folder, no permission).
[[nodiscard]] std::expected<std::string, TransferError> file_sha256_hex(const std::string& path);

}  // namespace zyr::core::protocols
