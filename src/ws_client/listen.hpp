#pragma once
// Internal to the job channel: one connection's upgrade and listen loop over
// the WebSocket stream (net/websocket.hpp).

#include <expected>
#include <functional>
#include <string>

#include "net/websocket.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::ws_client::detail {

struct Listener {
  std::function<bool()> shutting_down;
  // Called for each text message and awaited before the next read.
  std::function<runtime::Task<void>(std::string text)> on_text;
};

// Connects, upgrades and listens until the connection ends. An error is the
// cause of a failed attempt (for "connect failed: {}"), met before the
// upgrade completed; every end after it is a normal end. An abort of the task
// ends it at once and drops the connection.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> upgrade_and_listen(
    net::WebSocketOptions upgrade, Listener listener);

}  // namespace zyr::ws_client::detail
