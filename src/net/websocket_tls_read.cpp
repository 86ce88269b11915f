// The read of the WebSocket stream over TLS (wss://).

#include "net/websocket_steps.hpp"

namespace zyr::net::detail {

Task<std::expected<WebSocketMessage, WebSocketEnd>> read_message(websocket::stream<TlsStream>& ws,
                                                                 beast::flat_buffer& buffer) {
  return read_message<TlsStream>(ws, buffer);
}

}  // namespace zyr::net::detail
