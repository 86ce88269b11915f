// The read of the WebSocket stream, for either kind of stream.

#include <boost/beast/websocket.hpp>

#include "net/websocket_steps.hpp"

namespace zyr::net {

// Waits for one whole message in `buffer`. An abort is rethrown before anything else is
// classified. Then a Close frame gives Closed, while eof or a TLS truncation gives StreamEnded,
// and every other error becomes ReadFailed with the error's message.
runtime::Task<std::expected<WebSocketMessage, WebSocketEnd>> WebSocket::Stream::read() {
  namespace websocket = detail::websocket;
  auto [ec, bytes] = co_await ws.async_read(buffer, detail::use_tuple);
  if (ec) {
    detail::rethrow_abort(ec);
    if (ec == websocket::error::closed) co_return std::unexpected(WebSocketEnd{WebSocketEndKind::Closed, {}});
    if (ec == detail::asio::error::eof || ec == detail::ssl::error::stream_truncated)
      co_return std::unexpected(WebSocketEnd{WebSocketEndKind::StreamEnded, {}});
    co_return std::unexpected(WebSocketEnd{WebSocketEndKind::ReadFailed, ec.message()});
  }
  WebSocketMessage message{ws.got_text(), boost::beast::buffers_to_string(buffer.data())};
  // The whole buffer is consumed after copying, so the next read starts empty instead of adding to
  // this payload.
  buffer.consume(buffer.size());
  co_return message;
}

}  // namespace zyr::net
