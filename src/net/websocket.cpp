// The WebSocket stream's connection (ws:// and wss://): the socket options,
// the TLS handshake and the connection's handle.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "net/websocket_steps.hpp"

namespace zyr::net {
namespace detail {
namespace {

// With these settings the first probe goes out after 60 s of silence and then one every 10 s, so a
// peer that vanished is given up on after about 60 + 6 × 10 = 120 s.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// `what` names the option in the error text, and the text carries strerror(errno) as it stands
// right after the failed setsockopt.
std::expected<void, std::string> set_option(int socket, int level, int name, int value, const char* what) {
  if (::setsockopt(socket, level, name, &value, sizeof value) == 0) return {};
  return std::unexpected(fmt::format("setting {}: {}", what, std::strerror(errno)));
}

// SO_KEEPALIVE is set first, and each step returns at the first failure, so the options after a
// failed one are left at the system's values.
std::expected<void, std::string> enable_keep_alive(int native_socket) {
  if (auto done = set_option(native_socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !done) return done;
  if (auto done = set_option(native_socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds, "TCP_KEEPIDLE");
      !done)
    return done;
  if (auto done =
          set_option(native_socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds, "TCP_KEEPINTVL");
      !done)
    return done;
  return set_option(native_socket, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "TCP_KEEPCNT");
}

}  // namespace

// The caller's on_socket hook runs only after keep-alive was set in full and only when it is
// non-empty; its own outcome is not checked.
std::expected<void, std::string> prepare_socket(beast::tcp_stream& socket, const WebSocketOptions& options) {
  const int native = socket.socket().native_handle();
  if (auto enabled = enable_keep_alive(native); !enabled) return enabled;
  if (options.on_socket) options.on_socket(native);
  return {};
}

// The order is fixed: TLS context, TCP connection, socket options, TLS handshake, then the
// upgrade. An empty context makes the stream plain TCP, and every failure reaches the caller as
// display() text.
Task<StreamResult> connect_stream(const WebSocketOptions& options) {
  std::shared_ptr<ssl::context> context;
  if (options.target.tls) {
    // The roots as they are at each connection.
    auto made = make_tls_context({});
    if (!made) co_return std::unexpected(made.error().display());
    context = std::move(*made);
  }
  // The stream is bound to the executor of the coroutine that runs this connection.
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<WebSocket::Stream>(executor, std::move(context));
  auto& socket = stream->ws.next_layer().tcp();
  auto connected = co_await connect_socket(socket, options.target, options.deadline);
  if (!connected) co_return std::unexpected(connected.error().display());
  if (auto prepared = prepare_socket(socket, options); !prepared)
    co_return std::unexpected(std::move(prepared.error()));
  if (TlsStream* secure = stream->ws.next_layer().tls()) {
    auto shaken = co_await handshake(*secure, options.target);
    if (!shaken) co_return std::unexpected(shaken.error().display());
  }
  co_return co_await upgrade(std::move(stream), options);
}

}  // namespace detail

WebSocket::Stream::Stream(const runtime::Executor& executor, std::shared_ptr<detail::ssl::context> context)
    : ws(executor, std::move(context)) {}
WebSocket::Stream::~Stream() = default;

WebSocket::WebSocket(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
WebSocket::~WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;

runtime::Task<std::expected<WebSocket, std::string>> WebSocket::connect(WebSocketOptions options) {
  auto stream = co_await detail::connect_stream(options);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return WebSocket(std::move(*stream));
}

// Dereferences stream_, so this needs a WebSocket that has not been moved from.
unsigned WebSocket::upgrade_status() const {
  return stream_->upgrade_status;
}

runtime::Task<std::expected<WebSocketMessage, WebSocketEnd>> WebSocket::read() {
  return stream_->read();
}

}  // namespace zyr::net
