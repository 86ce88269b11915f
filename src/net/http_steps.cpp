// The request steps on the connection's stream (either kind), and the error
// translations they share with the TLS handshake and the WebSocket stream.

#include <fmt/format.h>

#include "net/streams.hpp"

namespace zyr::net::detail {

void rethrow_abort(const ErrorCode& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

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

Task<std::expected<void, HttpError>> write_request(Connection& connection, Message& message) {
  auto [ec, written] = co_await bhttp::async_write(connection.stream, message, use_tuple);
  if (ec) co_return std::unexpected(step_error(ec, HttpErrorKind::Send, HttpErrorKind::Timeout, {}));
  co_return std::expected<void, HttpError>{};
}

Task<std::expected<void, HttpError>> read_head(Connection& connection) {
  auto [ec, read] =
      co_await bhttp::async_read_header(connection.stream, connection.buffer, connection.parser, use_tuple);
  if (ec) co_return std::unexpected(step_error(ec, HttpErrorKind::Receive, HttpErrorKind::Timeout, {}));
  co_return std::expected<void, HttpError>{};
}

Task<std::expected<void, HttpError>> read_rest(Connection& connection) {
  auto [ec, read] =
      co_await bhttp::async_read(connection.stream, connection.buffer, connection.parser, use_tuple);
  if (!ec) co_return std::expected<void, HttpError>{};
  // A body delimited by the end of the connection may end without TLS's
  // close_notify; the parser then needs to be told that the end has come.
  if (ec == ssl::error::stream_truncated && connection.parser.need_eof()) {
    ErrorCode eof_ec;
    connection.parser.put_eof(eof_ec);
    if (!eof_ec) co_return std::expected<void, HttpError>{};
  }
  HttpError failure = step_error(ec, HttpErrorKind::BodyRead, HttpErrorKind::BodyTimeout, {});
  if (failure.kind == HttpErrorKind::BodyTooLarge) {
    failure.detail = fmt::format("more than {} bytes", connection.max_body_bytes);
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace zyr::net::detail
