/*
 * Works out where the job channel connects from the dashboard URL, or from an override taken from
 * the environment. The URL is rewritten to a ws or wss scheme, trailing slashes and one "/api" are
 * removed, and "/api/ws/agent" is appended.
 */
#include "ws_client/ws_url.hpp"

#include <fmt/format.h>

#include "util/paths.hpp"
#include "util/text.hpp"

namespace zyr::ws_client {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<std::string, std::string> build_ws_url(std::string_view dashboard_url,
                                                     std::optional<std::string> override_url) {
  // An empty or non-UTF-8 override is ignored, and the URL is derived from the dashboard URL
  // instead.
  if (override_url && !override_url->empty() && text::is_valid_utf8(*override_url)) return *override_url;
  std::string_view scheme;
  std::string_view rest;
  if (dashboard_url.starts_with("https://")) {
    scheme = "wss";
    rest = dashboard_url.substr(8);
  } else if (dashboard_url.starts_with("http://")) {
    scheme = "ws";
    rest = dashboard_url.substr(7);
  } else {
    return std::unexpected(fmt::format("cannot parse dashboard URL: {}", dashboard_url));
  }
  rest = without_trailing_slashes(rest);
  // Only one suffix is removed: "h/api/api" becomes "h/api".
  if (rest.ends_with("/api")) rest.remove_suffix(4);
  return fmt::format("{}://{}/api/ws/agent", scheme, rest);
}

std::expected<std::string, std::string> build_ws_url(std::string_view dashboard_url) {
  return build_ws_url(dashboard_url, paths::process_env(kWsUrlVariable));
}

std::string http_base(std::string_view dashboard_url) {
  return std::string(without_trailing_slashes(dashboard_url));
}

}  // namespace zyr::ws_client
