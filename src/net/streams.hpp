#pragma once
// Internal to the module: Beast's TCP and TLS streams, one HTTP request's
// connection over them, and the steps made on them; the WebSocket stream
// reuses the connect, TLS context and handshake steps. Only the module's
// Beast-facing sources include this header: Beast and Asio's SSL layer cost
// over a minute of compilation under the sanitizers, so each step is compiled
// in one file (the plain steps in plain_stream.cpp; over TLS the handshake in
// tls_stream.cpp, the request in tls_write.cpp, the head and body in
// tls_read.cpp) and the streams' templates are instantiated there once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>

#include "net/http.hpp"
#include "net/target.hpp"

namespace zyr::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using runtime::Task;
using ErrorCode = boost::system::error_code;
using Message = bhttp::request<bhttp::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ClientState {
  HttpClientOptions options;
  std::shared_ptr<ssl::context> tls;
};

// One request's connection, from the connect to the end of the body.
struct Connection {
  Connection(const runtime::Executor& executor, std::shared_ptr<ssl::context> context, std::size_t max_body)
      : tls(std::move(context)), max_body_bytes(max_body) {
    if (tls) {
      secure.emplace(executor, *tls);
    } else {
      plain.emplace(executor);
    }
    parser.header_limit(kHeaderLimitBytes);
    // The bound is applied when the body is read, so that a long body is a
    // body failure and not a failure to receive the head.
    parser.body_limit(boost::none);
  }

  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*secure); }

  static constexpr std::uint32_t kHeaderLimitBytes = 64 * 1024;

  std::shared_ptr<ssl::context> tls;  // declared first: it must outlive the stream
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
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
[[nodiscard]] Task<std::expected<void, HttpError>> write_request(beast::tcp_stream& stream, Message& message);
[[nodiscard]] Task<std::expected<void, HttpError>> write_request(TlsStream& stream, Message& message);

// Reads the response head.
[[nodiscard]] Task<std::expected<void, HttpError>> read_head(beast::tcp_stream& stream,
                                                             Connection& connection);
[[nodiscard]] Task<std::expected<void, HttpError>> read_head(TlsStream& stream, Connection& connection);

// Reads the rest of the body, within connection.max_body_bytes.
[[nodiscard]] Task<std::expected<void, HttpError>> read_rest(beast::tcp_stream& stream,
                                                             Connection& connection);
[[nodiscard]] Task<std::expected<void, HttpError>> read_rest(TlsStream& stream, Connection& connection);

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
