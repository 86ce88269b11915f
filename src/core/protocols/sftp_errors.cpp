/*
 * Turns libssh2's last session error into one line of text, "[code] message". When that error is
 * an SFTP protocol error and an SFTP handle is given, sftp_status_error appends the server's
 * status number and its meaning from sftp_status_text.
 */
#include "core/protocols/sftp_errors.hpp"

#include <fmt/format.h>

namespace zyr::core::protocols::sftp {

std::string last_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
  char* message = nullptr;
  int length = 0;
  // With the last argument 0 the session keeps owning the message, so it is only viewed here and
  // copied into the returned string, never freed.
  const int code = libssh2_session_last_error(session, &message, &length, 0);
  // A null or empty message leaves the text empty, giving e.g. "[-7] " with nothing after the
  // code.
  const std::string_view text = message != nullptr && length > 0 ? std::string_view(message, length) : "";
  // Only the SFTP-protocol code gets the status appended; without an SFTP handle it falls back to
  // the plain form below.
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) {
    return sftp_status_error(text, libssh2_sftp_last_error(sftp));
  }
  return fmt::format("[{}] {}", code, text);
}

std::string sftp_status_error(std::string_view message, unsigned long status) {
  return fmt::format("[{}] {} (SFTP status {}: {})", LIBSSH2_ERROR_SFTP_PROTOCOL, message, status,
                     sftp_status_text(status));
}

// Any status not listed, such as 99, falls to the default and reads "unknown status".
std::string_view sftp_status_text(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_OK:
      return "ok";
    case LIBSSH2_FX_EOF:
      return "end of file";
    case LIBSSH2_FX_NO_SUCH_FILE:
      return "no such file";
    case LIBSSH2_FX_PERMISSION_DENIED:
      return "permission denied";
    case LIBSSH2_FX_FAILURE:
      return "failure";
    case LIBSSH2_FX_BAD_MESSAGE:
      return "bad message";
    case LIBSSH2_FX_NO_CONNECTION:
      return "no connection";
    case LIBSSH2_FX_CONNECTION_LOST:
      return "connection lost";
    case LIBSSH2_FX_OP_UNSUPPORTED:
      return "operation unsupported";
    case LIBSSH2_FX_INVALID_HANDLE:
      return "invalid handle";
    case LIBSSH2_FX_NO_SUCH_PATH:
      return "no such path";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case LIBSSH2_FX_WRITE_PROTECT:
      return "write protected";
    case LIBSSH2_FX_NO_MEDIA:
      return "no media";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
      return "no space on file system";
    case LIBSSH2_FX_QUOTA_EXCEEDED:
      return "quota exceeded";
    case LIBSSH2_FX_UNKNOWN_PRINCIPAL:
      return "unknown principal";
    case LIBSSH2_FX_LOCK_CONFLICT:
      return "lock conflict";
    case LIBSSH2_FX_DIR_NOT_EMPTY:
      return "folder not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY:
      return "not a folder";
    case LIBSSH2_FX_INVALID_FILENAME:
      return "invalid file name";
    case LIBSSH2_FX_LINK_LOOP:
      return "link loop";
    default:
      return "unknown status";
  }
}

}  // namespace zyr::core::protocols::sftp
