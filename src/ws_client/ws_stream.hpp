#pragma once
// Internal to the job channel: one WebSocket connection over plain TCP or
// TLS, from the TCP connection to the end of the listen loop. Declared here
// without Beast; the two stream types are compiled in ws_plain.cpp and
// ws_tls.cpp, the loop they share is in ws_steps.hpp.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "dashboard/http_target.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::ws_client::detail {

struct Upgrade {
  dashboard::detail::Target target;
  std::string host_header;  // the host without any port
  std::string api_key;      // checked already: a value a header can carry
  // Bounds name resolution, TCP connection, TLS handshake and upgrade together.
  runtime::SteadyTime deadline;
  // Bounds the closing handshake that the WebSocket client runs when the
  // server closes (its reply and the TLS shutdown): a server that closes and
  // then stalls must not hold the channel either.
  std::chrono::nanoseconds close_bound{0};
  std::size_t max_message_bytes = 0;
  std::function<void(int native_socket)> on_socket;  // may be empty
};

struct Listener {
  std::function<bool()> shutting_down;
  // Called for each text message and awaited before the next read.
  std::function<runtime::Task<void>(std::string text)> on_text;
};

// Connects, upgrades and listens until the connection ends. An error is the
// cause of a failed attempt (for "connect failed: {}"), met before the
// upgrade completed; every end after it is a normal end. An abort of the task
// ends it at once and drops the connection.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> run_plain(const Upgrade& upgrade,
                                                                        const Listener& listener);
[[nodiscard]] runtime::Task<std::expected<void, std::string>> run_tls(const Upgrade& upgrade,
                                                                      const Listener& listener);

// TCP keep-alive on the socket: probes after 60 s idle, every 10 s, 6 of them,
// so a dashboard that vanished ends an idle connection as a read error.
[[nodiscard]] std::expected<void, std::string> enable_keep_alive(int native_socket);

}  // namespace zyr::ws_client::detail
