#pragma once
// BridgeHandler: copies a file from a source endpoint to a destination endpoint
// as one stream on the runtime's blocking pool, optionally proving the copy by
// comparing SHA-256 digests. Only local endpoints ("local" or "file") are
// served; any other protocol is refused as not yet supported. The registry
// makes one for the protocol name "bridge".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/protocols/handler.hpp"

namespace zyr::core::protocols {

// Length of the copy and hash buffer when the configuration names none.
inline constexpr std::size_t kDefaultBridgeBufferBytes = 65536;

// One side of a bridge.
struct BridgeEndpoint {
  std::string protocol;  // "local" or "file" are served; compared exactly
  std::string path;      // empty: the path argument of the operation is used
  // Carried with the endpoint; not read by the local bridge.
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;
  std::optional<std::uint16_t> port;
};

struct BridgeConfig {
  std::optional<std::size_t> buffer_size;  // bytes per read; default kDefaultBridgeBufferBytes
  BridgeEndpoint source;
  BridgeEndpoint destination;
  std::optional<bool> verify;  // compare digests after the copy; default true
};

class BridgeHandler final : public ProtocolHandler {
 public:
  // Keeps `config` whole and resolves its defaults.
  explicit BridgeHandler(BridgeConfig config);

  const BridgeConfig& config() const { return config_; }
  std::size_t buffer_size() const { return buffer_size_; }
  bool verify() const { return verify_; }

  // The source path is the source endpoint's `path` when not empty, else
  // `source`; the destination likewise. Runs on one blocking-pool thread, where
  // `progress` is called: first with (0, size), then after each write with
  // (bytes copied, size). With verification on, the source is hashed in a
  // pre-pass and the digest compared with that of the bytes copied. Missing
  // parent folders are created. The bytes go to a temporary sibling that
  // replaces the destination only after a complete, verified copy; on any
  // failure an existing destination is left as it was. `throttle` is ignored.
  //
  // Errors (TransferFailed unless stated; {} is the operating system's text):
  // "Bridge buffer_size must be at least 1 byte", "Bridge source metadata: {}",
  // "Bridge source open: {}", "Bridge source read: {}",
  // "Bridge source protocol '{}' not yet supported",
  // "Bridge destination protocol '{}' not yet supported",
  // "Bridge dest dir create: {}", "Bridge dest create: {}",
  // "Bridge dest write: {}", "Bridge dest rename: {}",
  // "Source and destination are the same file: {}", ChecksumMismatch (expected
  // from the pre-pass, actual from the copy), Io ENOMEM when memory runs out
  // during the copy, and "Bridge task failed: {}" when the blocking task does
  // not end normally.
  [[nodiscard]] runtime::Task<TransferResult> transfer(std::string source, std::string destination,
                                                       ProgressCallback progress,
                                                       Throttle* throttle) const override;

  // SHA-256 of the local file `path` read in `buffer_size` pieces, on the
  // calling thread. Errors (TransferFailed): "Bridge checksum open: {}" (a
  // missing file included), "Bridge checksum read: {}", and the buffer_size
  // refusal above.
  [[nodiscard]] std::expected<std::string, TransferError> calculate_checksum(
      const std::string& path) const override;

 private:
  BridgeConfig config_;
  std::size_t buffer_size_;
  bool verify_;
};

}  // namespace zyr::core::protocols
