// The job channel's connection over plain TCP (ws://), and the socket options
// both stream types share.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "ws_client/ws_steps.hpp"

namespace zyr::ws_client::detail {
namespace {

// With these values, probing starts after 60 s of silence and gives up after 6 unanswered probes
// 10 s apart, so a vanished peer is noticed about 120 s after the last traffic.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// The option value is always passed as an int; a failure yields, for example, "setting
// TCP_KEEPIDLE: " followed by the errno text.
std::expected<void, std::string> set_option(int socket, int level, int name, int value, const char* what) {
  if (::setsockopt(socket, level, name, &value, sizeof value) == 0) return {};
  return std::unexpected(fmt::format("setting {}: {}", what, std::strerror(errno)));
}

}  // namespace

std::expected<void, std::string> enable_keep_alive(int native_socket) {
  // The keep-alive switch goes first; the first failure stops the chain, leaving earlier options
  // set.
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

runtime::Task<std::expected<void, std::string>> run_plain(const Upgrade& upgrade, const Listener& listener) {
  // The stream is built on the coroutine's own executor, so its operations run there.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(executor);
  auto connected =
      co_await dashboard::detail::connect_socket(ws.next_layer(), upgrade.target, upgrade.deadline);
  if (!connected) co_return std::unexpected(connected.error().display());
  // Keep-alive and the optional `on_socket` hook run after the TCP connect and before the upgrade
  // request.
  if (auto prepared = prepare_socket(ws.next_layer(), upgrade); !prepared)
    co_return std::unexpected(std::move(prepared.error()));
  co_return co_await upgrade_and_listen(ws, upgrade, listener);
}

}  // namespace zyr::ws_client::detail
