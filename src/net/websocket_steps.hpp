#pragma once
// Internal to the WebSocket stream: the upgraded connection for either stream
// type, the upgrade and the read. Included by the module's websocket_*.cpp
// only: websocket_plain.cpp and websocket_tls.cpp instantiate the upgrade for
// their one stream, websocket_plain_read.cpp and websocket_tls_read.cpp the
// read. Beast's WebSocket operations over TLS are the module's largest
// instantiations; split this way, no file holds more than one of them.

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/websocket.hpp>

#include "net/streams.hpp"
#include "net/websocket.hpp"

namespace zyr::net {

class WebSocket::Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual runtime::Task<std::expected<WebSocketMessage, WebSocketEnd>> read() = 0;

  unsigned upgrade_status = 0;
};

namespace detail {

namespace websocket = boost::beast::websocket;

using StreamResult = std::expected<std::unique_ptr<WebSocket::Stream>, std::string>;

// TCP keep-alive on the socket (see WebSocket::connect), then the caller's
// look at it.
[[nodiscard]] std::expected<void, std::string> prepare_socket(beast::tcp_stream& socket,
                                                              const WebSocketOptions& options);

[[nodiscard]] Task<StreamResult> connect_plain(const WebSocketOptions& options);
[[nodiscard]] Task<StreamResult> connect_tls(const WebSocketOptions& options);

// The next whole message on `ws`, read through `buffer` (WebSocket::read);
// one per stream type.
[[nodiscard]] Task<std::expected<WebSocketMessage, WebSocketEnd>> read_message(
    websocket::stream<beast::tcp_stream>& ws, beast::flat_buffer& buffer);
[[nodiscard]] Task<std::expected<WebSocketMessage, WebSocketEnd>> read_message(
    websocket::stream<TlsStream>& ws, beast::flat_buffer& buffer);

template <class Next>
[[nodiscard]] Task<std::expected<WebSocketMessage, WebSocketEnd>> read_message(websocket::stream<Next>& ws,
                                                                               beast::flat_buffer& buffer) {
  auto [ec, bytes] = co_await ws.async_read(buffer, use_tuple);
  if (ec) {
    rethrow_abort(ec);
    if (ec == websocket::error::closed) co_return std::unexpected(WebSocketEnd{WebSocketEndKind::Closed, {}});
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      co_return std::unexpected(WebSocketEnd{WebSocketEndKind::StreamEnded, {}});
    co_return std::unexpected(WebSocketEnd{WebSocketEndKind::ReadFailed, ec.message()});
  }
  WebSocketMessage message{ws.got_text(), beast::buffers_to_string(buffer.data())};
  buffer.consume(buffer.size());
  co_return message;
}

// `Next` is the stream under the WebSocket: TCP, or TLS over TCP.
template <class Next>
class StreamOver final : public WebSocket::Stream {
 public:
  template <class... Arguments>
  explicit StreamOver(std::shared_ptr<ssl::context> context, Arguments&&... arguments)
      : tls(std::move(context)), ws(std::forward<Arguments>(arguments)...) {}

  Task<std::expected<WebSocketMessage, WebSocketEnd>> read() override { return read_message(ws, buffer); }

  std::shared_ptr<ssl::context> tls;  // declared first: it must outlive the stream; empty for ws
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
};

// The request's header lines in the order and spelling of WebSocketOptions;
// Beast's own lines (its order, "upgrade" in lower case) are replaced.
inline void write_upgrade_fields(websocket::request_type& request, const std::string& host_header,
                                 const std::vector<HttpHeader>& headers) {
  const std::string key(request[bhttp::field::sec_websocket_key]);
  for (auto it = request.begin(); it != request.end();) it = request.erase(it);
  request.insert(bhttp::field::host, host_header);
  request.insert(bhttp::field::connection, "Upgrade");
  request.insert(bhttp::field::upgrade, "websocket");
  request.insert(bhttp::field::sec_websocket_version, "13");
  request.insert(bhttp::field::sec_websocket_key, key);
  for (const auto& header : headers) request.insert(header.name, header.value);
}

inline std::string upgrade_error(const ErrorCode& ec, const websocket::response_type& response) {
  if (ec == beast::error::timeout) return "the WebSocket upgrade did not complete in time";
  if (ec == websocket::error::upgrade_declined)
    return fmt::format("HTTP error: {}", status_text(response.result_int()));
  return fmt::format("WebSocket upgrade failed: {}", ec.message());
}

// The upgrade on a connected (and, for wss, TLS) stream.
template <class Next>
[[nodiscard]] Task<StreamResult> upgrade(std::unique_ptr<StreamOver<Next>> stream,
                                         const WebSocketOptions& options) {
  auto& ws = stream->ws;
  // The socket's deadline bounds the upgrade; Beast's handshake limit is kept
  // for the closing handshake. No idle limit: a quiet connection stays open
  // (TCP keep-alive finds a vanished peer), and no pings of our own.
  ws.set_option(websocket::stream_base::timeout{options.close_bound, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [host_header = options.host_header, headers = options.headers](websocket::request_type& request) {
        write_upgrade_fields(request, host_header, headers);
      }));
  ws.read_message_max(options.max_message_bytes);
  websocket::response_type response;
  auto [ec] =
      co_await ws.async_handshake(response, options.host_header, options.target.path_and_query, use_tuple);
  if (ec) {
    rethrow_abort(ec);
    co_return std::unexpected(upgrade_error(ec, response));
  }
  beast::get_lowest_layer(ws).expires_never();
  stream->upgrade_status = response.result_int();
  co_return StreamResult(std::move(stream));
}

}  // namespace detail
}  // namespace zyr::net
