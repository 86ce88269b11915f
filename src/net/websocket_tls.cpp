// The WebSocket stream over TLS (wss://).

#include <boost/asio/this_coro.hpp>

#include "net/websocket_steps.hpp"

namespace zyr::net::detail {

// Follows the same steps as connect_stream, but always over TLS: it fetches a context, builds a
// TLS stream on it, connects, sets the socket options, runs the handshake and then the upgrade,
// giving up at the first failure as display() text.
Task<StreamResult> connect_tls(const WebSocketOptions& options) {
  // The roots as they are at each connection.
  auto context = make_tls_context({});
  if (!context) co_return std::unexpected(context.error().display());
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<StreamOver<TlsStream>>(*context, executor, **context);
  // The lowest layer is the TCP stream under TLS, which both the connection and the keep-alive
  // options work on.
  auto& socket = beast::get_lowest_layer(stream->ws);
  auto connected = co_await connect_socket(socket, options.target, options.deadline);
  if (!connected) co_return std::unexpected(connected.error().display());
  if (auto prepared = prepare_socket(socket, options); !prepared)
    co_return std::unexpected(std::move(prepared.error()));
  // The handshake runs after the socket options are set and must succeed before the upgrade is
  // tried.
  auto shaken = co_await handshake(stream->ws.next_layer(), options.target);
  if (!shaken) co_return std::unexpected(shaken.error().display());
  co_return co_await upgrade(std::move(stream), options);
}

}  // namespace zyr::net::detail
