#pragma once
// A small FTP client (RFC 959) with explicit TLS (RFC 4217), made for uploads:
// connect, AUTH TLS, login, TYPE I, STOR, APPE, SIZE, QUIT. Data connections
// are passive (PASV) and go to the control connection's peer address, whatever
// address the server names. Every call blocks the calling thread, each wait
// bounded by FtpTimeouts: use it on the blocking pool. One client is one
// control connection, used by one thread at a time; destroying it closes the
// connection without QUIT.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/protocols/ftp_error.hpp"
#include "core/protocols/ftp_reply.hpp"
#include "core/protocols/ftp_stream.hpp"
#include "util/file_io.hpp"

namespace zyr::core::protocols {

struct FtpTimeouts {
  // Each TCP connect attempt, control and data connections alike.
  std::chrono::milliseconds connect{30'000};
  // Each reply, each TLS handshake and each write of upload bytes: a server
  // that stays silent this long fails the step with ETIMEDOUT's text.
  std::chrono::milliseconds io{60'000};
};

// The bytes of an upload, pulled in order: each call returns the next bytes
// (valid until the next call), an empty span at the end, or the failed read.
using FtpByteReader = std::function<std::expected<std::span<const char>, files::OsError>()>;

// True when `argument` can be placed in a command: no CR, LF or NUL, which
// would end the command early or let a second one in.
bool ftp_argument_is_safe(std::string_view argument);

class FtpClient final {
 public:
  // Connects to `address`, "host:port" (an IPv6 host may stand in brackets),
  // and accepts the greeting (220, after any 120). Errors: InvalidAddress for
  // an address of another form, Connection, InvalidSyntax, and InvalidResponse
  // for a greeting that refuses.
  [[nodiscard]] static std::expected<FtpClient, FtpError> connect(std::string_view address,
                                                                  FtpTimeouts timeouts = {});

  FtpClient(FtpClient&&) noexcept = default;
  FtpClient& operator=(FtpClient&&) noexcept = default;

  // AUTH TLS (234), the TLS handshake verifying the chain and `host`, then
  // PBSZ 0 and PROT P (200 each): every later data connection is TLS too, and
  // resumes the control connection's session. Errors: InvalidResponse,
  // Secure (also when the server sent bytes after its 234), Connection.
  [[nodiscard]] std::expected<void, FtpError> upgrade_to_tls(const FtpTlsConnector& connector,
                                                             std::string_view host);

  // USER, then PASS when the server asks for it (331); succeeds on 230 or 202.
  [[nodiscard]] std::expected<void, FtpError> login(std::string_view user, std::string_view password);

  // TYPE I (200): bytes travel unchanged instead of as ASCII text lines.
  [[nodiscard]] std::expected<void, FtpError> set_binary_type();

  // STOR `name` and send every byte of `reader` on one data connection; the
  // server's completion reply (2xx) ends it. Errors besides those of the
  // connection and the replies: SourceRead when `reader` fails,
  // DataConnectionOpen when called while a data transfer of this client runs
  // (from inside a reader).
  [[nodiscard]] std::expected<void, FtpError> put(std::string_view name, const FtpByteReader& reader);
  // The same with APPE: the bytes are added to the end of the remote file.
  [[nodiscard]] std::expected<void, FtpError> append(std::string_view name, const FtpByteReader& reader);

  // SIZE `name` (213 and a decimal size).
  [[nodiscard]] std::expected<std::uint64_t, FtpError> size(std::string_view name);

  // QUIT (2xx), then the connection is closed. After a failure the client may
  // only be destroyed.
  [[nodiscard]] std::expected<void, FtpError> quit();

 private:
  FtpClient(FtpStream control, FtpTimeouts timeouts) : control_(std::move(control)), timeouts_(timeouts) {}

  FtpDeadline io_deadline() const;
  [[nodiscard]] std::expected<std::string, FtpError> read_line(FtpDeadline deadline);
  [[nodiscard]] std::expected<FtpReply, FtpError> read_reply(FtpDeadline deadline);
  [[nodiscard]] std::expected<void, FtpError> send_line(std::string_view verb, std::string_view argument,
                                                        bool has_argument);
  // Sends "VERB" or "VERB argument" and reads the reply.
  [[nodiscard]] std::expected<FtpReply, FtpError> command(std::string_view verb);
  [[nodiscard]] std::expected<FtpReply, FtpError> command(std::string_view verb, std::string_view argument);
  // Sends the command and fails unless the reply has `expected` as code.
  [[nodiscard]] std::expected<FtpReply, FtpError> expect(std::string_view verb, std::string_view argument,
                                                         int expected);
  [[nodiscard]] std::expected<void, FtpError> store(std::string_view verb, std::string_view name,
                                                    const FtpByteReader& reader);
  [[nodiscard]] std::expected<FtpStream, FtpError> open_passive();

  FtpStream control_;
  FtpTimeouts timeouts_;
  // Bytes read from the control connection after the last complete line.
  std::string inbox_;
  // Set by upgrade_to_tls: the data connections use them.
  std::optional<FtpTlsConnector> tls_;
  std::string tls_host_;
  bool data_open_ = false;
};

}  // namespace zyr::core::protocols
