// How a WebSocket connection stopped giving messages, in words: kept apart from
// the Beast streams so that printing it costs no heavy headers.

#include "net/websocket.hpp"

namespace zyr::net {

std::string WebSocketEnd::display() const {
  switch (kind) {
    case WebSocketEndKind::Closed:
      return "server closed connection";
    case WebSocketEndKind::StreamEnded:
      return "stream ended";
    case WebSocketEndKind::ReadFailed:
      return "read error: " + detail;
  }
  return {};
}

}  // namespace zyr::net
