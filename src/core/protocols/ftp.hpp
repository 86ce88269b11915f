#pragma once
// FtpHandler: uploads one local file to an FTP server, in the clear ("ftp") or
// with explicit TLS ("ftps"), and appends from an offset to resume. Its FtpConfig
// is fixed when the handler is made.
//
// Every remote call opens its own control connection on one blocking-pool job
// (connect, AUTH TLS / PBSZ 0 / PROT P with TLS, USER / PASS, TYPE I, the data
// commands, QUIT) and closes it before it completes. Bandwidth is never limited.
// The handler writes no log events.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/protocols/ftp_client.hpp"
#include "core/protocols/handler.hpp"

namespace zyr::core::protocols {

struct FtpConfig {
  // Host name or address; with TLS also the name the certificate must match.
  std::string host;
  std::string username;
  // Absent: an empty password is sent.
  std::optional<std::string> password;
  // Control connection port.
  std::uint16_t port = 21;
  // True exactly for the protocol name "ftps".
  bool use_tls = false;
  // Bounds of every connect and of every wait for the server.
  FtpTimeouts timeouts;
};

class FtpHandler final : public ProtocolHandler {
 public:
  explicit FtpHandler(FtpConfig config);

  const FtpConfig& config() const { return config_; }

  // Uploads the local file `source` to `destination` (the remote name as it
  // stands, relative to the login folder unless absolute) by one STOR with
  // every byte on one data connection, plain or TLS alike; an empty file is
  // a STOR without data. The file is read in pieces while it is sent, never
  // whole. `progress` is called once at the end with (size, size).
  // `throttle` is ignored. The source is opened and read on the blocking
  // pool: one whose open or read waits (a FIFO) holds no executor thread,
  // and an abort ends the call at once.
  //
  // Errors: SourceNotFound (no local metadata; no connection is made), Io
  // (opening or reading the source), TransferFailed with "Failed to connect
  // to {}:{}: {}", "Failed to create TLS connector: {}", "Failed to upgrade to
  // TLS: {}", "FTP login failed: {}", "Failed to set binary transfer type: {}",
  // "Failed to upload file '{}': {}", "Failed to append to file '{}': {}",
  // "Failed to disconnect: {}" (the bytes were accepted, QUIT failed),
  // "Blocking task error: {}", and "FTP destination, user name and password
  // must not contain CR, LF or NUL" before anything is sent.
  [[nodiscard]] runtime::Task<TransferResult> transfer(std::string source, std::string destination,
                                                       ProgressCallback progress,
                                                       Throttle* throttle) const override;

  // As transfer, for a remote file that already holds the first `offset`
  // bytes: only the bytes from `offset` on are sent, by one APPE when
  // `offset` is above 0 (no data command at all when none are left);
  // progress is (offset + bytes sent, size). Also
  // "Checkpoint offset {} exceeds file size {}" without connecting, and
  // "Checkpoint offset {} exceeds the {} bytes of the source" when the file
  // has shrunk by the time it is opened.
  [[nodiscard]] runtime::Task<TransferResult> resume_transfer(std::string source, std::string destination,
                                                              ProgressCallback progress, Throttle* throttle,
                                                              std::uint64_t offset) const override;

  // `file_sha256_hex` of the local `path`; the server is not asked.
  [[nodiscard]] std::expected<std::string, TransferError> calculate_checksum(
      const std::string& path) const override;

  // The local size of `path` when it exists locally (no connection); otherwise
  // the server's SIZE answer, the connection closed without QUIT. Errors: the
  // connection texts of transfer and "Failed to get file size: {}".
  [[nodiscard]] runtime::Task<std::expected<std::uint64_t, TransferError>> get_file_size(
      std::string path) const override;

 private:
  FtpConfig config_;
};

}  // namespace zyr::core::protocols
