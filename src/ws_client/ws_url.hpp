#pragma once
// Where the job channel connects, and the HTTP base of its requests, both
// derived from the dashboard URL. Pure functions of their arguments.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zyr::ws_client {

// The variable that, set to a non-empty UTF-8 text, names the WebSocket URL
// outright.
inline constexpr const char* kWsUrlVariable = "ZYR_AGENT_WS_URL";

// `override_url` (the variable's value) when it is valid UTF-8 and not empty,
// used as it stands. Otherwise "https://" (lower case only) gives wss and
// "http://" ws; trailing slashes are removed from the rest, then one trailing
// "/api", and "/api/ws/agent" is appended. Any other dashboard URL fails with
// "cannot parse dashboard URL: {}".
[[nodiscard]] std::expected<std::string, std::string> build_ws_url(std::string_view dashboard_url,
                                                                   std::optional<std::string> override_url);

// The same, reading the variable from the process environment.
[[nodiscard]] std::expected<std::string, std::string> build_ws_url(std::string_view dashboard_url);

// The dashboard URL without its trailing slashes: the base of the channel's
// HTTP requests (a trailing "/api" stays).
std::string http_base(std::string_view dashboard_url);

}  // namespace zyr::ws_client
