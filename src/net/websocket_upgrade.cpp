// The WebSocket upgrade, for either kind of stream.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/websocket.hpp>

#include "net/websocket_steps.hpp"

namespace zyr::net::detail {
namespace {

// The request's header lines in the order and spelling of WebSocketOptions;
// Beast's own lines (its order, "upgrade" in lower case) are replaced.
void write_upgrade_fields(websocket::request_type& request, const std::string& host_header,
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

std::string upgrade_error(const ErrorCode& ec, const websocket::response_type& response) {
  if (ec == beast::error::timeout) return "the WebSocket upgrade did not complete in time";
  if (ec == websocket::error::upgrade_declined)
    return fmt::format("HTTP error: {}", status_text(response.result_int()));
  return fmt::format("WebSocket upgrade failed: {}", ec.message());
}

}  // namespace

Task<StreamResult> upgrade(std::unique_ptr<WebSocket::Stream> stream, const WebSocketOptions& options) {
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
  ws.next_layer().tcp().expires_never();
  stream->upgrade_status = response.result_int();
  co_return StreamResult(std::move(stream));
}

}  // namespace zyr::net::detail
