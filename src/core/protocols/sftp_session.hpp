#pragma once
// One SSH connection with its SFTP subsystem: the TCP socket, the libssh2
// session and the SFTP channel, owned together and released in the reverse
// order (SFTP, session, socket) without an SSH disconnect message. Blocking
// mode; every libssh2 call is bounded by the record's operation timeout.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <expected>
#include <memory>
#include <string>

#include "core/protocols/sftp.hpp"
#include "util/file_io.hpp"

namespace zyr::core::protocols::sftp {

struct SessionFree {
  void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};
struct SftpShutdown {
  void operator()(LIBSSH2_SFTP* sftp) const { libssh2_sftp_shutdown(sftp); }
};
using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionFree>;
using SftpPtr = std::unique_ptr<LIBSSH2_SFTP, SftpShutdown>;

class SftpConnection final {
 public:
  // The connect steps of every remote operation: TCP connection to each
  // resolved address of host:port in turn, SSH session, handshake, host-key
  // check, one authentication method, SFTP subsystem. The error is the
  // operation's TransferFailed text ("Failed to connect to {}:{}: {}", "SSH
  // handshake failed: {}", …). Nothing is sent after a failed host-key check.
  [[nodiscard]] static std::expected<SftpConnection, std::string> open(const SftpConfig& record);

  SftpConnection(SftpConnection&&) noexcept = default;
  SftpConnection& operator=(SftpConnection&&) noexcept = default;

  LIBSSH2_SESSION* session() const { return session_.get(); }
  // libssh2's SFTP layer; aborts the process while the channel is lent.
  LIBSSH2_SFTP* sftp() const;
  // The SFTP channel, for a reader that speaks SFTP on it itself
  // (RemoteReader). Until `return_channel`, libssh2's SFTP layer must stay
  // idle: a call of it would take the reader's answers off the channel, or
  // leave its own answers for the reader, and neither would notice. So no
  // caller may get the layer meanwhile: `sftp()` stops the process with
  // "fatal: libssh2's SFTP layer was used while its channel was lent".
  LIBSSH2_CHANNEL* lend_channel();
  void return_channel() { channel_lent_ = false; }
  // The TCP socket, for waiting on it while the session is non-blocking.
  int socket() const { return socket_.get(); }
  // The last libssh2 error of this connection as "[code] message". After a
  // transport failure (time limit, socket error) the socket is shut down as
  // well, so that releasing the remote file and the SFTP channel fails at once
  // instead of waiting out a time limit of its own for each step.
  std::string take_error() const;
  // For an abort: shuts the socket down, so that nothing more is sent and the
  // releases that follow (remote file, SFTP channel) fail at once instead of
  // waiting for replies.
  void abandon() const;

 private:
  SftpConnection() = default;

  // Declared in the order of acquisition, so destruction releases the SFTP
  // channel first and the socket last.
  files::UniqueFd socket_;
  SessionPtr session_;
  SftpPtr sftp_;
  bool channel_lent_ = false;
};

// An open remote file, closed (errors ignored) when dropped unless `close` was
// called. Must not outlive its connection.
class RemoteFile final {
 public:
  RemoteFile() = default;
  explicit RemoteFile(LIBSSH2_SFTP_HANDLE* handle) : handle_(handle) {}

  LIBSSH2_SFTP_HANDLE* get() const { return handle_.get(); }
  // Closes now; libssh2's result (0 on success). The handle is released either way.
  int close() { return libssh2_sftp_close_handle(handle_.release()); }

 private:
  struct Close {
    void operator()(LIBSSH2_SFTP_HANDLE* handle) const { libssh2_sftp_close_handle(handle); }
  };
  std::unique_ptr<LIBSSH2_SFTP_HANDLE, Close> handle_;
};

}  // namespace zyr::core::protocols::sftp
