// The read of the WebSocket stream over plain TCP (ws://).

#include "net/websocket_steps.hpp"

namespace zyr::net::detail {

Task<std::expected<WebSocketMessage, WebSocketEnd>> read_message(websocket::stream<beast::tcp_stream>& ws,
                                                                 beast::flat_buffer& buffer) {
  return read_message<beast::tcp_stream>(ws, buffer);
}

}  // namespace zyr::net::detail
