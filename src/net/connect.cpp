// Name resolution and the TCP connection, shared by every connection of the
// module: the HTTP requests and the WebSocket stream.

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/streams.hpp"

namespace zyr::net::detail {
namespace {

using tcp = boost::asio::ip::tcp;

// Resolves the host; a deadline that passes cancels the resolution (the system
// resolver may still finish its look-up in the background).
Task<std::expected<tcp::resolver::results_type, HttpError>> resolve(const Target& target,
                                                                    runtime::SteadyTime deadline) {
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const ErrorCode& ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->cancel();
  });
  auto [ec, results] =
      co_await resolver->async_resolve(target.host, target.port, tcp::resolver::numeric_service, use_tuple);
  timer.cancel();
  if (!ec) co_return results;
  if (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline) {
    co_return std::unexpected(
        error(HttpErrorKind::Timeout, fmt::format("resolving {}: the deadline passed", target.host)));
  }
  rethrow_abort(ec);
  co_return std::unexpected(error(HttpErrorKind::Resolve, fmt::format("{}: {}", target.host, ec.message())));
}

}  // namespace

Task<std::expected<void, HttpError>> connect_socket(beast::tcp_stream& socket, const Target& target,
                                                    runtime::SteadyTime deadline) {
  auto endpoints = co_await resolve(target, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  socket.expires_at(deadline);
  auto [ec, endpoint] = co_await socket.async_connect(*endpoints, use_tuple);
  if (ec) {
    co_return std::unexpected(step_error(ec, HttpErrorKind::Connect, HttpErrorKind::Timeout,
                                         fmt::format("{}:{}", target.host, target.port)));
  }
  co_return std::expected<void, HttpError>{};
}

}  // namespace zyr::net::detail
