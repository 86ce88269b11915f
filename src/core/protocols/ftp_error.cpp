/*
 * Builds FtpError values and their texts. Each factory fills only the field that display reads for
 * its kind and leaves the other fields empty or zero.
 */
#include "core/protocols/ftp_error.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace zyr::core::protocols {

FtpError FtpError::connection(std::string cause) {
  return {Kind::Connection, std::move(cause), {}, 0};
}

// Failures of system calls on a connection, time-outs included, are reported as Connection errors
// whose cause is the OS text.
FtpError FtpError::connection_os(int errno_value) {
  return connection(os_error_text(errno_value));
}

FtpError FtpError::invalid_address(std::string address) {
  return {Kind::InvalidAddress, std::move(address), {}, 0};
}

FtpError FtpError::invalid_response(FtpReply reply) {
  return {Kind::InvalidResponse, {}, std::move(reply), 0};
}

FtpError FtpError::invalid_syntax() {
  return {Kind::InvalidSyntax, {}, {}, 0};
}

FtpError FtpError::secure(std::string tls_error) {
  return {Kind::Secure, std::move(tls_error), {}, 0};
}

FtpError FtpError::data_connection_open() {
  return {Kind::DataConnectionOpen, {}, {}, 0};
}

FtpError FtpError::invalid_argument() {
  return {Kind::InvalidArgument, {}, {}, 0};
}

// Only the errno is stored; its text is built when display runs.
FtpError FtpError::source_read(int errno_value) {
  return {Kind::SourceRead, {}, {}, errno_value};
}

std::string FtpError::display() const {
  switch (kind) {
    case Kind::Connection:
      return fmt::format("Connection error: {}", detail);
    case Kind::InvalidAddress:
      return fmt::format("Invalid address: {}", detail);
    case Kind::InvalidResponse:
      // A 550 with the text "No such file" prints "Invalid response: [550] No such file".
      return fmt::format("Invalid response: [{}] {}", reply.code, reply.text);
    case Kind::InvalidSyntax:
      // Delegates here so both error types print the same text.
      return FtpReplySyntaxError{}.display();
    case Kind::Secure:
      return fmt::format("Secure error: {}", detail);
    case Kind::DataConnectionOpen:
      return "Data connection is already open";
    case Kind::InvalidArgument:
      return "Invalid command argument: CR, LF and NUL are not allowed";
    case Kind::SourceRead:
      return fmt::format("Source read error: {}", os_error_text(os_errno));
  }
  // Reached only for a value outside the enumerators, and gives an empty text.
  return {};
}

}  // namespace zyr::core::protocols
