#pragma once
// Internal to the HTTP client: the request, head and body steps for any
// stream. Included by the files that instantiate them for one stream type:
// plain_stream.cpp all three for TCP; over TLS, whose Beast operations cost
// far more to compile, tls_write.cpp the request and tls_read.cpp the head and
// the body.

#include <fmt/format.h>

#include "net/streams.hpp"

namespace zyr::net::detail {

template <class Stream>
[[nodiscard]] Task<std::expected<void, HttpError>> write_request(Stream& stream, Message& message) {
  auto [ec, written] = co_await bhttp::async_write(stream, message, use_tuple);
  if (ec) co_return std::unexpected(step_error(ec, HttpErrorKind::Send, HttpErrorKind::Timeout, {}));
  co_return std::expected<void, HttpError>{};
}

template <class Stream>
[[nodiscard]] Task<std::expected<void, HttpError>> read_head(Stream& stream, Connection& connection) {
  auto [ec, read] =
      co_await bhttp::async_read_header(stream, connection.buffer, connection.parser, use_tuple);
  if (ec) co_return std::unexpected(step_error(ec, HttpErrorKind::Receive, HttpErrorKind::Timeout, {}));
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
