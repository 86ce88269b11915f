#pragma once
// Internal to the HTTP client: the request and body steps for any stream.
// Included by plain_stream.cpp and tls_stream.cpp only, each instantiating them
// for its one stream type.

#include <fmt/format.h>

#include "net/streams.hpp"

namespace zyr::net::detail {

template <class Stream>
[[nodiscard]] Task<std::expected<void, HttpError>> write_and_read_head(Stream& stream, Connection& connection,
                                                                       Message& message) {
  auto [write_ec, written] = co_await bhttp::async_write(stream, message, use_tuple);
  if (write_ec)
    co_return std::unexpected(step_error(write_ec, HttpErrorKind::Send, HttpErrorKind::Timeout, {}));
  auto [read_ec, read] =
      co_await bhttp::async_read_header(stream, connection.buffer, connection.parser, use_tuple);
  if (read_ec)
    co_return std::unexpected(step_error(read_ec, HttpErrorKind::Receive, HttpErrorKind::Timeout, {}));
  co_return std::expected<void, HttpError>{};
}

template <class Stream>
[[nodiscard]] Task<std::expected<void, HttpError>> read_rest(Stream& stream, Connection& connection) {
  auto [ec, read] = co_await bhttp::async_read(stream, connection.buffer, connection.parser, use_tuple);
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
