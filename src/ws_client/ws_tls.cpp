// The job channel's connection over TLS (wss://): the system roots, SNI and
// the host-name check of the HTTP layer; no client certificate, no pinning.

#include <boost/asio/this_coro.hpp>

#include "ws_client/ws_steps.hpp"

namespace zyr::ws_client::detail {

runtime::Task<std::expected<void, std::string>> run_tls(const Upgrade& upgrade, const Listener& listener) {
  // The roots as they are at each attempt.
  auto context = dashboard::detail::make_tls_context({});
  if (!context) co_return std::unexpected(context.error().display());
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  websocket::stream<dashboard::detail::TlsStream> ws(executor, **context);
  auto connected = co_await dashboard::detail::connect_socket(beast::get_lowest_layer(ws), upgrade.target,
                                                              upgrade.deadline);
  if (!connected) co_return std::unexpected(connected.error().display());
  if (auto prepared = prepare_socket(beast::get_lowest_layer(ws), upgrade); !prepared)
    co_return std::unexpected(std::move(prepared.error()));
  auto shaken = co_await dashboard::detail::handshake(ws.next_layer(), upgrade.target);
  if (!shaken) co_return std::unexpected(shaken.error().display());
  co_return co_await upgrade_and_listen(ws, upgrade, listener);
}

}  // namespace zyr::ws_client::detail
