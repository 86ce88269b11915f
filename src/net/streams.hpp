#pragma once
// Internal to the module: one HTTP request's connection over the module's
// stream (any_stream.hpp), and the steps made on it; the WebSocket stream
// reuses the connect, TLS context and handshake steps. Only the module's
// Beast-facing sources include this header: Beast and Asio's SSL layer are
// the costliest code of the agent to compile, so each step is compiled in one
// file (the request, head and body in http_steps.cpp, the TLS handshake in
// tls_stream.cpp) and instantiated there once, for both kinds of stream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>

#include "net/any_stream.hpp"
#include "net/http.hpp"
#include "net/target.hpp"

namespace zyr::net::detail {

namespace bhttp = boost::beast::http;
using runtime::Task;
using Message = bhttp::request<bhttp::string_body>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ClientState {
  HttpClientOptions options;
  std::shared_ptr<ssl::context> tls;
};

// One request's connection, from the connect to the end of the body.
struct Connection {
  Connection(const runtime::Executor& executor, std::shared_ptr<ssl::context> context, std::size_t max_body)
      : stream(executor, std::move(context)), max_body_bytes(max_body) {
    parser.header_limit(kHeaderLimitBytes);
    // The bound is applied when the body is read, so that a long body is a
    // body failure and not a failure to receive the head.
    parser.body_limit(boost::none);
  }

  static constexpr std::uint32_t kHeaderLimitBytes = 64 * 1024;

  AnyStream stream;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  std::size_t max_body_bytes;
};

// An operation ends with operation_aborted only when the task is being
// aborted: the abort must unwind the task, not become an HTTP error.
void rethrow_abort(const ErrorCode& ec);

// The one translation of Asio and Beast error codes into HttpError.
HttpError step_error(const ErrorCode& ec, HttpErrorKind kind, HttpErrorKind timeout_kind,
                     std::string_view context);

// Sends the request.
[[nodiscard]] Task<std::expected<void, HttpError>> write_request(Connection& connection, Message& message);

// Reads the response head.
[[nodiscard]] Task<std::expected<void, HttpError>> read_head(Connection& connection);

// Reads the rest of the body, within connection.max_body_bytes.
[[nodiscard]] Task<std::expected<void, HttpError>> read_rest(Connection& connection);

// Resolves the target's host and connects `socket` to the first address that
// accepts; the socket's deadline is `deadline` from then on (resolution is
// bounded by it too).
[[nodiscard]] Task<std::expected<void, HttpError>> connect_socket(beast::tcp_stream& socket,
                                                                  const Target& target,
                                                                  runtime::SteadyTime deadline);

// The peer named (crypto::expect_peer: SNI and the host name, or the IP
// address), then the handshake.
[[nodiscard]] Task<std::expected<void, HttpError>> handshake(TlsStream& stream, const Target& target);

// The TLS context of HTTPS and WSS: the agent's TLS client set-up
// (crypto/tls_client_context.hpp), then the caller's hook (client
// certificates, pinning). Without a hook the context is shared with the
// callers before while the roots (tls_roots.hpp) have not changed.
[[nodiscard]] std::expected<std::shared_ptr<ssl::context>, HttpError> make_tls_context(
    const TlsContextHook& hook);

}  // namespace zyr::net::detail
