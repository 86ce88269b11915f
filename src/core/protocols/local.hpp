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
  // Copies `source` to `destination`. With a throttle, chunk by chunk: each of
  // up to 8192 bytes is read, admitted by the throttle, then written. Without
  // one, in large blocks, in the kernel where it copies the pair. `progress`
  // (when given) is called with (bytes written so far, source size) once per
  // 8192 bytes written or fewer at a block's end; an empty source makes no call.
  // Missing parent folders of the destination are created. The bytes go to a
  // temporary sibling that replaces the destination only once the copy is
  // complete and its length equals the source size read before copying; on any
  // failure an existing destination is left as it was.
  //
  // Errors: SourceNotFound (the source's metadata cannot be read), Io (any later
  // file-system call, a folder as destination included), TransferFailed with
  // "File size mismatch: source {} bytes, destination {} bytes" or
  // "Source and destination are the same file: {}", "Blocking task error: {}"
  // (the blocking pool could not run a step).
  //
  // File calls run on the blocking pool, one step at a time; the throttle's waits
  // and the progress calls happen in the calling task between the steps. An
  // abort ends the copy after the step that is running (one read of a source
  // that blocks, such as a FIFO, waits for its data first).
  [[nodiscard]] runtime::Task<TransferResult> transfer(std::string source, std::string destination,
                                                       ProgressCallback progress,
                                                       Throttle* throttle) const override;

  // `file_sha256_hex` of the path.
  [[nodiscard]] std::expected<std::string, TransferError> calculate_checksum(
      const std::string& path) const override;
};

}  // namespace zyr::core::protocols
