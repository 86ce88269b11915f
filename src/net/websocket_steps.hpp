#pragma once
// Internal to the WebSocket stream: the upgraded connection, the upgrade and
// the read. Included by the module's websocket*.cpp only: websocket.cpp makes
// the connection, websocket_upgrade.cpp instantiates the upgrade and
// websocket_read.cpp the read, Beast's two largest WebSocket operations, each
// once over the module's stream (any_stream.hpp), whichever its kind.

#include <expected>
#include <memory>
#include <string>

#include <boost/beast/websocket/stream.hpp>

#include "net/streams.hpp"
#include "net/websocket.hpp"

namespace zyr::net {

class WebSocket::Stream {
 public:
  // Over TLS with `context` when it is set, plain TCP otherwise.
  Stream(const runtime::Executor& executor, std::shared_ptr<detail::ssl::context> context);
  // Virtual, so that deleting a stream is a call and not the global operator
  // delete inlined into the coroutine that made it: there g++ 12 at -O3 takes
  // the stream for a part of the coroutine's frame (a false
  // -Wfree-nonheap-object).
  virtual ~Stream();

  [[nodiscard]] runtime::Task<std::expected<WebSocketMessage, WebSocketEnd>> read();

  boost::beast::websocket::stream<detail::AnyStream> ws;
  boost::beast::flat_buffer buffer;
  unsigned upgrade_status = 0;
};

namespace detail {

namespace websocket = boost::beast::websocket;

using StreamResult = std::expected<std::unique_ptr<WebSocket::Stream>, std::string>;

// TCP keep-alive on the socket (see WebSocket::connect), then the caller's
// look at it.
[[nodiscard]] std::expected<void, std::string> prepare_socket(beast::tcp_stream& socket,
                                                              const WebSocketOptions& options);

// The connection made and, for wss, its TLS handshake, before the upgrade.
[[nodiscard]] Task<StreamResult> connect_stream(const WebSocketOptions& options);

// The upgrade on a connected (and, for wss, TLS) stream.
[[nodiscard]] Task<StreamResult> upgrade(std::unique_ptr<WebSocket::Stream> stream,
                                         const WebSocketOptions& options);

}  // namespace detail
}  // namespace zyr::net
