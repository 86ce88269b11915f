// The request steps over plain TCP, and the error translations they share with
// the TLS steps.

#include "net/http_steps.hpp"

namespace zyr::net::detail {

// Throws only for operation_aborted, so a task abort unwinds through the steps.
void rethrow_abort(const ErrorCode& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Maps a timeout to timeout_kind with a fixed text, and any kind of early close to "the server
// closed the connection". A body_limit error becomes BodyTooLarge whatever kind was passed; a
// non-empty context prefixes the cause.
HttpError step_error(const ErrorCode& ec, HttpErrorKind kind, HttpErrorKind timeout_kind,
                     std::string_view context) {
  rethrow_abort(ec);
  if (ec == beast::error::timeout) return error(timeout_kind, "the deadline passed");
  std::string cause = ec.message();
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message) {
    cause = "the server closed the connection";
  } else if (ec == bhttp::error::body_limit) {
    kind = HttpErrorKind::BodyTooLarge;
  }
  if (context.empty()) return error(kind, std::move(cause));
  return error(kind, fmt::format("{}: {}", context, cause));
}

Task<std::expected<void, HttpError>> write_request(beast::tcp_stream& stream, Message& message) {
  // The explicit template argument picks the template from http_steps.hpp instead of this
  // overload, which would otherwise call itself.
  return write_request<beast::tcp_stream>(stream, message);
}

Task<std::expected<void, HttpError>> read_head(beast::tcp_stream& stream, Connection& connection) {
  return read_head<beast::tcp_stream>(stream, connection);
}

Task<std::expected<void, HttpError>> read_rest(beast::tcp_stream& stream, Connection& connection) {
  return read_rest<beast::tcp_stream>(stream, connection);
}

}  // namespace zyr::net::detail
