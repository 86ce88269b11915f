#pragma once
// The registry: the one place that knows which handler serves which protocol
// name. Callers pass the name and what they know about the transfer, and never
// branch on the name themselves.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocols/handler.hpp"

namespace zyr::core::protocols {

// What a caller knows about the transfer a handler is made for. Each handler
// takes the fields it needs and ignores the others.
struct HandlerRequest {
  std::string source;       // the bridge's source path
  std::string destination;  // the bridge's destination path
  // The remote host; for a bridge, the protocol of its source endpoint.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent: the protocol's default port
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;

  bool operator==(const HandlerRequest&) const = default;
};

// A new handler for `protocol`, compared exactly (case-sensitive, no trimming):
// "file" and "local" give a LocalHandler. Every other name is refused with
// TransferFailed: "s3", "gcs", "azure", "bridge" and "glacier" with their fixed
// "… requires configuration. Use get_…_handler() instead." texts, any other name
// (including "sftp", "ftp", "ftps" and the empty name) with
// "Unsupported protocol: {}".
[[nodiscard]] std::expected<std::unique_ptr<ProtocolHandler>, TransferError> get_handler(
    std::string_view protocol);

// The constructors of the handlers that need a configured record: each returns
// its record's handler as an owned ProtocolHandler. They cannot fail.
struct FtpConfig;     // core/protocols/ftp.hpp
struct SftpConfig;    // core/protocols/sftp.hpp
struct BridgeConfig;  // core/protocols/bridge.hpp
std::unique_ptr<ProtocolHandler> get_ftp_handler(FtpConfig config);
std::unique_ptr<ProtocolHandler> get_sftp_handler(SftpConfig config);
// Resolves the defaults (buffer 65536 bytes, verification on) in the handler.
std::unique_ptr<ProtocolHandler> get_bridge_handler(BridgeConfig config);

// The handler that serves `protocol` (compared exactly) for `request`:
// - "bridge": a BridgeHandler with a 65536-byte buffer and verification, from
//   the source endpoint (protocol: the host, else "local"; path: `source`; the
//   user name, password and key path) to the local endpoint `destination`.
// - "sftp": an SftpHandler, port 22 when the request has none, checking host
//   keys against `sftp::known_hosts_path()` as it is when the handler is made.
// - "ftp" and "ftps": an FtpHandler, port 21 when the request has none, TLS
//   exactly for "ftps".
// - any other name: `get_handler`.
// SFTP and FTP need a host and a user name (empty texts count as present);
// without them the name goes to `get_handler` instead. The error is the final
// text for people, around the refusal's display: "SFTP protocol requires host
// and username credentials: {}", "FTP protocol requires host and username
// credentials: {}" or "Failed to get protocol handler: {}". Makes no
// connection.
[[nodiscard]] std::expected<std::unique_ptr<ProtocolHandler>, std::string> make_handler(
    std::string_view protocol, const HandlerRequest& request);

}  // namespace zyr::core::protocols
