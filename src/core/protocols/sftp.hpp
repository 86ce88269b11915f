#pragma once
// The SFTP handler: moves one file between the local file system and the SFTP
// subsystem of an SSH server, over libssh2 on the runtime's blocking pool
// (blocking mode, except while a push's window of writes is in flight). Every operation opens its own TCP
// connection and SSH session and releases both before it completes; the SftpConfig never changes.
//
// Host keys are checked strictly against the OpenSSH known_hosts file the
// config names (no trust on first use). As OpenSSH does, a server on port 22 is looked up as
// `host`, any other port as `[host]:port`; only entries of the key type the
// server presented count, and the host-key algorithms the file holds for the
// host are offered to the server first.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/protocols/handler.hpp"
#include "core/throttle.hpp"

namespace zyr::core::protocols {

// The knobs that the job does not carry. The defaults are for production.
struct SftpTuning {
  // Bound on the TCP connection to each resolved address.
  std::chrono::milliseconds connect_timeout{30'000};
  // Bound on each blocking libssh2 call (handshake, authentication, one SFTP
  // request): a server that stops answering fails the call with libssh2's
  // "[-9] Timed out waiting on socket" instead of holding the job.
  std::chrono::milliseconds operation_timeout{60'000};
  // Bytes of a push that may await their replies at once, in whole 8192-byte
  // pieces (at least one); they go out in write requests of 30000 bytes, the
  // last part of a request waiting for the pieces that fill it. 2 MiB and a
  // request more, so that 2 MiB are on the wire: OpenSSH's sftp keeps as
  // much in flight (64 requests of 32 KiB), and an OpenSSH server's channel
  // window lets no more travel unread, so a larger window holds more memory
  // without moving data faster.
  std::size_t write_window_bytes = (2 << 20) + (32 << 10);
  // A quarter of what a pull asks for ahead of what it has written at most
  // (in requests of up to 30000 bytes): 8 MiB in flight, half of what
  // OpenSSH's sftp asks for from an OpenSSH server, which keeps a long link
  // busy; a pull starts with one request and grows to it. A bandwidth limit
  // lowers it, down to 8192 bytes, so that no more than about a second's
  // budget is fetched ahead.
  std::size_t pull_buffer_bytes = 2 << 20;
  // Clock and sleep of the per-call throttle window; tests drive them by hand.
  std::shared_ptr<const Clock> throttle_clock = runtime::system_clock();
};

struct SftpConfig {
  std::string host;  // host name or address, resolved by the system resolver
  std::string username;
  // The password for password authentication, and at the same time the
  // passphrase of the private key file when key authentication is used.
  std::optional<std::string> password;
  // When present, public-key authentication from this private key file (the
  // public key is derived from it); the password is then never tried as one.
  std::optional<std::string> private_key_path;
  std::uint16_t port = 22;
  // The known_hosts file that must hold the server's key; read by every
  // connection, so a missing file fails them all. The registry puts
  // sftp::known_hosts_path() here.
  std::string known_hosts_path;
  SftpTuning tuning{};
};

// The operations:
//
// - transfer(source, destination, progress, throttle): when `source` exists on
//   the local file system it is pushed to the remote path `destination`
//   (created or truncated, mode 0644; missing remote folders are not created),
//   in pieces of 8192 bytes, in order, up to write_window_bytes of them
//   awaiting replies at once (sent in write requests of 30000 bytes, except
//   the last, and each piece at once under a bandwidth limit); each is admitted by a blocking throttle window
//   of the lent Throttle's rate (its count is not shared) before it is sent, and `progress` is called once
//   the server acknowledged all of a piece's bytes, in order, with (bytes sent, source size). Otherwise
//   `source` is a remote path pulled to the local `destination`: the bytes go to
//   a temporary sibling renamed over `destination` once the whole file arrived
//   and its length matches the size the server gave, when it gave one (a
//   failed pull leaves an existing local file as it was), each piece
//   throttled after it was read; `progress` is never called and the info event
//   "SFTP pull completed: {} bytes (remote size: {})" is logged on success.
// - resume_transfer(..., offset): pushes only, the bytes from `offset` on. At
//   offset 0 it is a push; above 0 the existing remote file is opened without
//   create or truncate, must be at least `offset` bytes long, and is overwritten
//   from `offset` on (bytes beyond the source's end stay); progress gets
//   (offset + bytes sent, source size).
// - calculate_checksum(path): `file_sha256_hex` of the local file.
// - get_file_size(path): the local size when `path` exists locally (no
//   connection), else the size the server reports for it (links followed), 0
//   when it reports none.
//
// Local failures before the connection are SourceNotFound (resume of a missing
// source) or Io; everything else is TransferFailed with the fixed texts
// "Failed to connect to {}:{}: {}", "SSH handshake failed: {}", "Public key
// authentication failed: {}", "Password authentication failed: {}", "No
// authentication method provided", "Failed to create remote file '{}': {}",
// "Failed to open remote file '{}': {}", "Failed to stat remote file: {}",
// "Failed to write data: {}", "Checkpoint offset {} exceeds file size {}" and
// their kin, where a libssh2 error reads "[code] message"; "Host key
// verification failed for {host}:{port}: …" says whether the file has no key for
// the host, only keys of other types, or a different one. An abnormal end of the blocking work gives
// "Blocking task error: {}".
class SftpHandler final : public ProtocolHandler {
 public:
  explicit SftpHandler(SftpConfig config);

  const SftpConfig& config() const { return config_; }

  [[nodiscard]] runtime::Task<TransferResult> transfer(std::string source, std::string destination,
                                                       ProgressCallback progress,
                                                       Throttle* throttle) const override;
  [[nodiscard]] runtime::Task<TransferResult> resume_transfer(std::string source, std::string destination,
                                                              ProgressCallback progress, Throttle* throttle,
                                                              std::uint64_t offset) const override;
  [[nodiscard]] std::expected<std::string, TransferError> calculate_checksum(
      const std::string& path) const override;
  [[nodiscard]] runtime::Task<std::expected<std::uint64_t, TransferError>> get_file_size(
      std::string path) const override;

 private:
  SftpConfig config_;
};

}  // namespace zyr::core::protocols
