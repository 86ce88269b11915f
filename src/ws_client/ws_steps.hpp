#pragma once
// Internal to the job channel: the upgrade and the listen loop for either
// stream type. Included by ws_plain.cpp and ws_tls.cpp only, each
// instantiating it for its one stream.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/websocket.hpp>

#include "dashboard/http_connection.hpp"
#include "util/log.hpp"
#include "ws_client/assignment.hpp"
#include "ws_client/ws_stream.hpp"

namespace zyr::ws_client::detail {

namespace websocket = boost::beast::websocket;
namespace beast = boost::beast;
using dashboard::detail::ErrorCode;
using dashboard::detail::rethrow_abort;
using dashboard::detail::use_tuple;

[[nodiscard]] inline std::expected<void, std::string> prepare_socket(beast::tcp_stream& socket,
                                                                     const Upgrade& upgrade) {
  const int native = socket.socket().native_handle();
  if (auto enabled = enable_keep_alive(native); !enabled) return enabled;
  if (upgrade.on_socket) upgrade.on_socket(native);
  return {};
}

// The request's header lines in the order and spelling the dashboard
// expects; Beast's own lines (its order, "upgrade" in lower case) are
// replaced, and no User-Agent, Origin, subprotocol or extension is offered.
inline void write_upgrade_fields(websocket::request_type& request, const Upgrade& upgrade) {
  const std::string key(request[beast::http::field::sec_websocket_key]);
  for (auto it = request.begin(); it != request.end();) it = request.erase(it);
  request.insert(beast::http::field::host, upgrade.host_header);
  request.insert(beast::http::field::connection, "Upgrade");
  request.insert(beast::http::field::upgrade, "websocket");
  request.insert(beast::http::field::sec_websocket_version, "13");
  request.insert(beast::http::field::sec_websocket_key, key);
  request.insert("x-api-key", upgrade.api_key);
}

inline std::string upgrade_error(const ErrorCode& ec, const websocket::response_type& response) {
  if (ec == beast::error::timeout) return "the WebSocket upgrade did not complete in time";
  if (ec == websocket::error::upgrade_declined)
    return fmt::format("HTTP error: {}", dashboard::status_text(response.result_int()));
  return fmt::format("WebSocket upgrade failed: {}", ec.message());
}

template <class WsStream>
[[nodiscard]] runtime::Task<std::expected<void, std::string>> upgrade_and_listen(WsStream& ws,
                                                                                 const Upgrade& upgrade,
                                                                                 const Listener& listener) {
  // The socket's deadline bounds the upgrade; Beast's handshake limit is kept
  // for the closing handshake. No idle limit: a quiet connection stays open
  // (TCP keep-alive finds a vanished peer), and no pings of our own.
  ws.set_option(websocket::stream_base::timeout{upgrade.close_bound, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [&upgrade](websocket::request_type& request) { write_upgrade_fields(request, upgrade); }));
  ws.read_message_max(upgrade.max_message_bytes);
  websocket::response_type response;
  auto [ec] =
      co_await ws.async_handshake(response, upgrade.host_header, upgrade.target.path_and_query, use_tuple);
  if (ec) {
    rethrow_abort(ec);
    co_return std::unexpected(upgrade_error(ec, response));
  }
  beast::get_lowest_layer(ws).expires_never();
  const std::string status = dashboard::status_text(response.result_int());
  log::debug(kLogTarget, "WS client: WebSocket upgrade successful (HTTP {})", status);
  log::info(kLogTarget, "WS client: connected (HTTP {})", status);

  beast::flat_buffer buffer;
  for (;;) {
    if (listener.shutting_down()) {
      log::info(kLogTarget, "WS client: shutdown during listen loop");
      break;
    }
    auto [read_ec, read] = co_await ws.async_read(buffer, use_tuple);
    if (read_ec) {
      rethrow_abort(read_ec);
      if (read_ec == websocket::error::closed) {
        log::info(kLogTarget, "WS client: server closed connection");
      } else if (read_ec == boost::asio::error::eof || read_ec == boost::asio::ssl::error::stream_truncated) {
        // Gone without a Close frame (over TLS also without close_notify).
        log::info(kLogTarget, "WS client: stream ended");
      } else {
        log::warn(kLogTarget, "WS client: read error: {}", read_ec.message());
      }
      break;
    }
    const bool text = ws.got_text();
    std::string message = text ? beast::buffers_to_string(buffer.data()) : std::string();
    buffer.consume(buffer.size());
    // Binary messages are not part of the protocol; pings and pongs never
    // reach here (Beast answers pings itself when it next reads).
    if (text) co_await listener.on_text(std::move(message));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace zyr::ws_client::detail
