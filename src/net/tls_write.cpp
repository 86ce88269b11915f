// The stream's writes over TLS, and its WebSocket teardown (the TLS shutdown
// writes close_notify).

#include <boost/beast/websocket/ssl.hpp>

#include "net/any_stream.hpp"

namespace zyr::net::detail {

void write_some(TlsStream& stream, const WriteBuffers& buffers, IoHandler handler) {
  stream.async_write_some(buffers, std::move(handler));
}

void teardown(beast::role_type role, TlsStream& stream, EndHandler handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream, std::move(handler));
}

}  // namespace zyr::net::detail
