#pragma once
// LocalHandler: copies a file between two paths of the local file system. Served
// for the protocol names "local" and "file" by the registry; it is the handler
// that honours a lent Throttle, chunk by chunk.

#include <expected>
#include <string>

#include "core/protocols/handler.hpp"

namespace zyr::core::protocols {

class LocalHandler final : public ProtocolHandler {
 public:
  // Copies `source` to `destination` in 8192-byte chunks, awaiting the throttle
  // (when given) before each write and calling `progress` (when given) after it
  // with (bytes written so far, source size); an empty source makes no call.
  // Missing parent folders of the destination are created. The bytes go to a
  // temporary sibling that replaces the destination only once the copy is
  // complete and its length equals the source size read before copying; on any
  // failure an existing destination is left as it was.
  //
  // Errors: SourceNotFound (the source's metadata cannot be read), Io (any later
  // file-system call, a folder as destination included), TransferFailed with
  // "File size mismatch: source {} bytes, destination {} bytes" or
  // "Source and destination are the same file: {}".
  //
  // File calls are made directly in the calling task; its only suspension points
  // are the throttle's waits.
  [[nodiscard]] runtime::Task<TransferResult> transfer(std::string source, std::string destination,
                                                       ProgressCallback progress,
                                                       Throttle* throttle) const override;

  // `file_sha256_hex` of the path.
  [[nodiscard]] std::expected<std::string, TransferError> calculate_checksum(
      const std::string& path) const override;
};

}  // namespace zyr::core::protocols
