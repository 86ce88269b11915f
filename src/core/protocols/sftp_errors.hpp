#pragma once
// The one translation of libssh2's session and SFTP error codes into our texts.
// No raw libssh2 code leaves the SFTP handler except through these.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>
#include <string_view>

namespace zyr::core::protocols::sftp {

// The session's last error as "[{code}] {message}", e.g. "[-18] Authentication
// failed (username/password)". When that error is an SFTP status reply
// (LIBSSH2_ERROR_SFTP_PROTOCOL) and `sftp` is given, the server's status is
// appended, e.g. "[-31] Failed opening remote file (SFTP status 2: no such
// file)", because libssh2's own message does not say which status came back.
std::string last_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp = nullptr);

// A failing SFTP status reply as last_error_text gives it: "[-31] {message}
// (SFTP status {status}: {meaning})".
std::string sftp_status_error(std::string_view message, unsigned long status);

// The meaning of an SFTP status code (draft-ietf-secsh-filexfer-13 section 9.1),
// "unknown status" for codes outside it.
std::string_view sftp_status_text(unsigned long status);

}  // namespace zyr::core::protocols::sftp
