#pragma once
// The error of the FTP client: one kind per way a step can fail, each with its
// fixed text. The handler embeds display() in its own messages.

#include <string>

#include "core/protocols/ftp_reply.hpp"

namespace zyr::core::protocols {

struct FtpError {
  enum class Kind {
    Connection,          // an I/O failure or time-out of a connection, or the server closed it
    InvalidAddress,      // an address text or a PASV reply that names no usable address
    InvalidResponse,     // a well-formed reply that is not the one the step needs
    InvalidSyntax,       // a reply that is not well-formed FTP, or too large
    Secure,              // the TLS layer failed: handshake, certificate, record
    DataConnectionOpen,  // a data command while this client's data connection is open
    InvalidArgument,     // a command argument holding CR, LF or NUL
    SourceRead,          // the reader of an upload failed
  };

  Kind kind = Kind::Connection;
  // Connection: the cause; InvalidAddress: the address text; Secure: the TLS error.
  std::string detail;
  // InvalidResponse: the reply.
  FtpReply reply;
  // SourceRead: the errno of the failed read.
  int os_errno = 0;

  static FtpError connection(std::string cause);
  // The operating system's text for `errno_value` ("Connection timed out (os error 110)").
  static FtpError connection_os(int errno_value);
  static FtpError invalid_address(std::string address);
  static FtpError invalid_response(FtpReply reply);
  static FtpError invalid_syntax();
  static FtpError secure(std::string tls_error);
  static FtpError data_connection_open();
  static FtpError invalid_argument();
  static FtpError source_read(int errno_value);

  // "Connection error: {}", "Invalid address: {}", "Invalid response: [{}] {}"
  // (code, text), "Response contains an invalid syntax", "Secure error: {}",
  // "Data connection is already open", "Invalid command argument: CR, LF and NUL
  // are not allowed", "Source read error: {}".
  std::string display() const;
};

}  // namespace zyr::core::protocols
