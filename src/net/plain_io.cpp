// The stream's reads, writes and WebSocket teardown over plain TCP.

#include <boost/beast/websocket/teardown.hpp>

#include "net/any_stream.hpp"

namespace zyr::net::detail {

// Hands the buffers and handler straight to the TCP stream's own asynchronous read.
void read_some(beast::tcp_stream& stream, const ReadBuffers& buffers, IoHandler handler) {
  stream.async_read_some(buffers, std::move(handler));
}

void write_some(beast::tcp_stream& stream, const WriteBuffers& buffers, IoHandler handler) {
  stream.async_write_some(buffers, std::move(handler));
}

// Beast's WebSocket teardown for a plain TCP stream, chosen by this call.
void teardown(beast::role_type role, beast::tcp_stream& stream, EndHandler handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream, std::move(handler));
}

}  // namespace zyr::net::detail
