#include "ws_client/listen.hpp"

#include <utility>

#include "util/log.hpp"
#include "ws_client/assignment.hpp"

namespace zyr::ws_client::detail {

runtime::Task<std::expected<void, std::string>> upgrade_and_listen(net::WebSocketOptions upgrade,
                                                                   Listener listener) {
  auto ws = co_await net::WebSocket::connect(std::move(upgrade));
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  const std::string status = net::status_text(ws->upgrade_status());
  log::debug(kLogTarget, "WS client: WebSocket upgrade successful (HTTP {})", status);
  log::info(kLogTarget, "WS client: connected (HTTP {})", status);

  for (;;) {
    if (listener.shutting_down()) {
      log::info(kLogTarget, "WS client: shutdown during listen loop");
      break;
    }
    auto message = co_await ws->read();
    if (!message) {
      // An end the server chose is news; a failed read is a fault.
      if (message.error().kind == net::WebSocketEndKind::ReadFailed) {
        log::warn(kLogTarget, "WS client: {}", message.error().display());
      } else {
        log::info(kLogTarget, "WS client: {}", message.error().display());
      }
      break;
    }
    // Binary messages are not part of the protocol; pings and pongs never
    // reach here.
    if (message->is_text) co_await listener.on_text(std::move(message->payload));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace zyr::ws_client::detail
