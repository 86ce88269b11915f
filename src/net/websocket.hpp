#pragma once
// A WebSocket client connection (RFC 6455) over plain TCP (ws) or TLS (wss):
// name resolution, TCP connection, TLS handshake and upgrade bounded together
// by one deadline, then whole messages read one at a time. Declared here
// without Beast; the connection is made in websocket.cpp, the upgrade and the
// read, for both kinds of stream, in websocket_upgrade.cpp and websocket_read.cpp.
//
// wss: the TLS client set-up of the HTTP client without a hook (system roots,
// TLS 1.2 or later, the host name or IP address checked); no client
// certificate, no pinning.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "net/target.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::net {

struct WebSocketOptions {
  Target target;            // from parse_target with SchemeFamily::WebSocket
  std::string host_header;  // the value of the upgrade's Host line
  // Sent after the upgrade's own lines (Host, Connection, Upgrade,
  // Sec-WebSocket-Version, Sec-WebSocket-Key), in this order and spelling;
  // each checked already (check_header). No Origin, subprotocol or extension
  // is offered.
  std::vector<HttpHeader> headers;
  // Bounds name resolution, TCP connection, TLS handshake and upgrade together.
  runtime::SteadyTime deadline;
  // Bounds the closing handshake that the client runs when the server closes
  // (its reply and the TLS shutdown): a server that closes and then stalls
  // must not hold the connection either.
  std::chrono::nanoseconds close_bound{0};
  // The largest message accepted; a longer one is a read failure.
  std::size_t max_message_bytes = 0;
  // Sees the connected socket after its options were set; may be empty.
  std::function<void(int native_socket)> on_socket;
};

struct WebSocketMessage {
  bool is_text = false;  // a text message; else a binary one
  std::string payload;
};

enum class WebSocketEndKind {
  Closed,       // the server sent a Close frame
  StreamEnded,  // the connection ended without one (over TLS also without close_notify)
  ReadFailed,   // any other failure, detail says which
};

struct WebSocketEnd {
  WebSocketEndKind kind = WebSocketEndKind::ReadFailed;
  std::string detail;  // ReadFailed: the cause; empty otherwise

  // "server closed connection", "stream ended", "read error: {detail}".
  std::string display() const;
};

// One upgraded connection. Move only; dropping it drops the connection.
class WebSocket final {
 public:
  // Connects and upgrades. The error is the cause of the failure: name
  // resolution, TCP connection or TLS (the HTTP client's error texts), "the
  // WebSocket upgrade did not complete in time", "HTTP error: {}" (a refused
  // upgrade, with the status as status_text writes it) or "WebSocket upgrade
  // failed: {}". The socket has TCP keep-alive (idle 60 s, interval 10 s, 6
  // probes), so a peer that vanished ends an idle connection as a read
  // failure. An abort of the task ends it at once.
  [[nodiscard]] static runtime::Task<std::expected<WebSocket, std::string>> connect(WebSocketOptions options);

  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;

  // The status of the server's answer to the upgrade (101).
  unsigned upgrade_status() const;

  // The next whole message, without a time limit: fragments are joined, and
  // pings are answered (when the next read runs) and pongs skipped by the read
  // itself. The error says how the connection ended; it must not be read
  // again. An abort of the task ends it at once and the connection with it.
  [[nodiscard]] runtime::Task<std::expected<WebSocketMessage, WebSocketEnd>> read();

  class Stream;  // the upgraded connection (websocket_steps.hpp)

 private:
  explicit WebSocket(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

}  // namespace zyr::net
