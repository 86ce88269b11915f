/*
 * Drives the job channel's connection lifecycle. start_ws_client derives the WebSocket URL and
 * spawns run_reconnect_loop, which calls connect_and_listen repeatedly with one shared
 * WsClientState, so deduplication outlives a reconnect. connect_and_listen validates the URL and
 * the key header, builds the upgrade options, and builds a Listener whose text callback forwards
 * each message through handle_text. attempt turns exceptions from the upgrade and listen loop into
 * error strings, except a cancellation, which is rethrown so the task ends instead of
 * reconnecting. Backoff grows only across consecutive failed attempts.
 */
#include "ws_client/channel.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "net/target.hpp"
#include "net/websocket.hpp"
#include "util/log.hpp"
#include "ws_client/listen.hpp"
#include "ws_client/ws_url.hpp"

namespace zyr::ws_client {
namespace {

// A task body that has already finished, spawned when no URL can be built so the caller still gets
// a handle.
runtime::Task<void> ended() {
  co_return;
}

// The message handler's outcome goes to the log; the connection stays open.
runtime::Task<void> handle_text(std::string text, std::string dashboard_url, std::string api_key,
                                std::shared_ptr<WsClientState> state,
                                std::shared_ptr<core::TransferQueue> queue, jobs::ExecutorOptions executor) {
  // Errors are logged rather than returned, so one bad message never ends the connection.
  auto handled = co_await handle_server_message(std::move(text), std::move(dashboard_url), std::move(api_key),
                                                std::move(state), std::move(queue), std::move(executor));
  if (!handled) log::warn(kLogTarget, "WS client: message handling error: {}", handled.error());
}

runtime::Task<std::expected<void, std::string>> attempt(const net::WebSocketOptions& upgrade,
                                                        const detail::Listener& listener) {
  std::optional<std::string> failure;
  try {
    // A normal return passes straight through; only exceptions reach the handlers below.
    co_return co_await detail::upgrade_and_listen(upgrade, listener);
  } catch (const boost::system::system_error& e) {
    // A socket's operation_aborted is rethrown at once, without consulting the cancellation state.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::bad_alloc&) {
    // Caught before std::exception so that an allocation failure gets a fixed text.
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // An abort reaches us as whatever the awaited operation reports (a socket's
  // operation_aborted, "Channel cancelled" from a wait for blocking work of
  // an assigned job): the task's own cancellation state tells it from a
  // failed attempt, which alone is logged and retried.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  // Any cancellation type counts, so every kind of cancel ends the task instead of producing a
  // retried failure.
  if (cancellation.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::unexpected(std::move(*failure));
}

}  // namespace

runtime::Task<std::expected<void, std::string>> connect_and_listen(
    std::string ws_url, std::string dashboard_url, std::string api_key, std::shared_ptr<WsClientState> state,
    std::shared_ptr<core::TransferQueue> queue, WsChannelOptions options) {
  log::info(kLogTarget, "WS client: connecting to {}", ws_url);
  // Checked before anything else, so a malformed URL fails without any connection attempt.
  if (auto reason = net::uri_syntax_error(ws_url))
    co_return std::unexpected(fmt::format("invalid WS URL: {}", *reason));
  net::HttpHeader key_header{"x-api-key", api_key};
  // A key that check_header rejects as a header value ends the attempt before any connection is
  // made.
  if (auto allowed = net::check_header(key_header, {}); !allowed)
    co_return std::unexpected(fmt::format("failed to build WS request: {}", allowed.error().detail));
  auto target = net::parse_target(ws_url, net::SchemeFamily::WebSocket);
  if (!target) co_return std::unexpected(fmt::format("connect failed: {}", target.error().display()));

  net::WebSocketOptions upgrade;
  // host_header is read from target before target is moved into upgrade; swapping these two lines
  // would read a moved-from value.
  upgrade.host_header = target->host_without_port;
  upgrade.target = std::move(*target);
  upgrade.headers.push_back(std::move(key_header));
  // One deadline, measured from now, covers the whole attempt up to the upgrade; close_bound
  // reuses the same span.
  upgrade.deadline = runtime::deadline_after(std::chrono::steady_clock::now(), options.connect_bound);
  upgrade.close_bound = options.connect_bound;
  upgrade.max_message_bytes = options.max_message_bytes;
  upgrade.on_socket = options.on_socket_for_testing;
  detail::Listener listener;
  // Captures the queue's shared_ptr so the shutdown flag can be polled between messages.
  listener.shutting_down = [queue] { return queue->is_shutting_down(); };
  // The lambda holds its own copies of the URL, key, state, queue and executor options, because
  // each call hands them by value to a new handle_text task.
  listener.on_text = [dashboard_url, api_key, state, queue, executor = options.executor](std::string text) {
    return handle_text(std::move(text), dashboard_url, api_key, state, queue, executor);
  };
  auto outcome = co_await attempt(upgrade, listener);
  // Every failed attempt gets the "connect failed: " prefix here.
  if (!outcome) co_return std::unexpected(fmt::format("connect failed: {}", outcome.error()));
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> run_reconnect_loop(std::string ws_url, std::string dashboard_url, std::string api_key,
                                       std::shared_ptr<WsClientState> state,
                                       std::shared_ptr<core::TransferQueue> queue, WsChannelOptions options) {
  std::uint64_t backoff_ms = kFirstBackoffMs;
  for (;;) {
    // Shutdown is checked here only before an attempt; during a connection the Listener's own
    // check ends the loop.
    if (queue->is_shutting_down()) {
      log::info(kLogTarget, "WS client: shutdown requested, exiting reconnection loop");
      co_return;
    }
    auto connection = co_await connect_and_listen(ws_url, dashboard_url, api_key, state, queue, options);
    if (connection) {
      log::info(kLogTarget, "WS client: disconnected cleanly");
      // A clean end reconnects at once, with the backoff reset to 1000 ms.
      backoff_ms = kFirstBackoffMs;
      continue;
    }
    log::warn(kLogTarget, "WS client: connection error: {}", connection.error());
    log::info(kLogTarget, "WS client: reconnecting in {}ms", backoff_ms);
    // The pause goes through options.clock, so tests can control it.
    co_await options.clock->sleep_for(std::chrono::milliseconds(backoff_ms));
    // After repeated failures the pauses are 1000, 2000, 4000, 8000 and 16000 ms, then 30000 ms
    // for every later failure, since 32000 is capped.
    backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
  }
}

runtime::TaskHandle start_ws_client(runtime::Executor executor, std::string dashboard_url,
                                    std::string api_key, std::shared_ptr<core::TransferQueue> queue,
                                    WsChannelOptions options) {
  auto ws_url = build_ws_url(dashboard_url);
  if (!ws_url) {
    log::warn(kLogTarget, "WS client: failed to build WebSocket URL: {}", ws_url.error());
    return runtime::spawn(std::move(executor), ended());
  }
  // One state per started client, shared by every connection of this loop.
  auto state = std::make_shared<WsClientState>();
  auto loop = run_reconnect_loop(std::move(*ws_url), std::move(dashboard_url), std::move(api_key),
                                 std::move(state), std::move(queue), std::move(options));
  // Returns at once; the loop runs on the given executor.
  return runtime::spawn(std::move(executor), std::move(loop));
}

}  // namespace zyr::ws_client
