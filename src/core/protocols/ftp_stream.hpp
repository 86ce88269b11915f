#pragma once
// The byte layer under the FTP client: one TCP connection, plain or TLS, whose
// every wait is bounded by a deadline. Sockets are non-blocking underneath and
// each call waits with poll(2), so a silent server costs at most the deadline;
// to the caller every call is blocking. Meant for the blocking pool.
//
// OpenSSL stays behind this header: its errors become FtpError here and
// nowhere else.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/protocols/ftp_error.hpp"
#include "util/file_io.hpp"

struct ssl_ctx_st;
struct ssl_session_st;

namespace zyr::core::protocols {

using FtpDeadline = std::chrono::steady_clock::time_point;

// A TLS client context of the agent's one TLS client set-up
// (crypto/tls_client_context.hpp): TLS 1.2 or later, the chain verified
// against the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR
// honoured), the host name or address checked without partial wildcards, no
// client certificate. Copies share one context; it is immutable once made and
// may be used from any thread.
class FtpTlsConnector final {
 public:
  // Errors: OpenSSL's text.
  [[nodiscard]] static std::expected<FtpTlsConnector, std::string> create();

 private:
  friend class FtpStream;
  explicit FtpTlsConnector(std::shared_ptr<ssl_ctx_st> context) : context_(std::move(context)) {}
  std::shared_ptr<ssl_ctx_st> context_;
};

// A TLS session that a later connection may resume. Empty: none.
using FtpTlsSession = std::shared_ptr<ssl_session_st>;

class FtpStream final {
 public:
  // Resolves `host` (a name or an address, IPv6 without brackets) and connects
  // to the first of its addresses that accepts within `timeout` each.
  // Errors: Connection (resolution, refusal, time-out: the last address's).
  [[nodiscard]] static std::expected<FtpStream, FtpError> connect(const std::string& host, std::uint16_t port,
                                                                  std::chrono::milliseconds timeout);
  // Connects to the address of `peer` with `port` instead of its own.
  [[nodiscard]] static std::expected<FtpStream, FtpError> connect_to(const sockaddr_storage& peer,
                                                                     std::uint16_t port,
                                                                     std::chrono::milliseconds timeout);

  FtpStream(FtpStream&& other) noexcept;
  FtpStream& operator=(FtpStream&& other) noexcept;
  FtpStream(const FtpStream&) = delete;
  FtpStream& operator=(const FtpStream&) = delete;
  // Closes abruptly: no TLS close_notify, so a peer reading an upload sees an
  // unexpected end rather than a complete file.
  ~FtpStream();

  // The address this stream is connected to.
  const sockaddr_storage& peer() const { return peer_; }
  bool is_tls() const;

  // Runs a TLS client handshake on the connection: SNI with `host` when it is
  // a name, the certificate chain verified against the connector's roots and
  // matched against `host` (a name or an IP address). `resume`, when set, is
  // offered for resumption. With `keep_sessions`, the sessions the server
  // issues on this connection are kept for session(). Errors: Secure,
  // Connection.
  [[nodiscard]] std::expected<void, FtpError> start_tls(const FtpTlsConnector& connector,
                                                        std::string_view host, const FtpTlsSession& resume,
                                                        bool keep_sessions, FtpDeadline deadline);

  // The newest resumable session of this TLS connection, for a data
  // connection to resume; empty when there is none.
  FtpTlsSession session() const;

  // Reads at least one byte into `buffer`; 0 means the peer ended the stream.
  [[nodiscard]] std::expected<std::size_t, FtpError> read_some(std::span<char> buffer, FtpDeadline deadline);
  [[nodiscard]] std::expected<void, FtpError> write_all(std::span<const char> bytes, FtpDeadline deadline);
  // Ends this side's sending: the TLS close_notify when TLS is on, then a TCP
  // half-close. The peer reads the end of the stream; reading stays possible.
  [[nodiscard]] std::expected<void, FtpError> finish_sending(FtpDeadline deadline);

 private:
  struct Tls;
  FtpStream(files::UniqueFd fd, const sockaddr_storage& peer);

  files::UniqueFd fd_;
  sockaddr_storage peer_{};
  std::unique_ptr<Tls> tls_;
};

}  // namespace zyr::core::protocols
