/*
 * Parses request URLs and supplies header helpers. is_token_char accepts the HTTP token characters
 * used to check header names, and equal_ignoring_case compares bytes after tolower. parse_target
 * checks the URL with Boost.URL and fills a Target: the TLS flag and port, the host to resolve,
 * the Host header text and the path-and-query request target.
 */
#include "dashboard/http_target.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zyr::dashboard::detail {
bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// ranges::equal also compares lengths, so "Host" and "Hosts" differ.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::expected<Target, HttpError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl, fmt::format("{}: {}", url, parsed.error().message())));
  const boost::urls::url_view& view = *parsed;
  Target target;
  // Default ports apply unless the URL names a non-empty port.
  if (view.scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
    target.port = "443";
  } else if (view.scheme_id() == boost::urls::scheme::http) {
    target.port = "80";
  } else {
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl, fmt::format("{}: only http and https are supported", url)));
  }
  if (!view.has_authority() || view.encoded_host().empty()) {
    return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: no host", url)));
  }
  if (view.has_userinfo()) {
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl, fmt::format("{}: credentials in a URL are not supported", url)));
  }
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      break;
    case boost::urls::host_type::none:
    case boost::urls::host_type::ipvfuture:
      return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: unsupported host", url)));
  }
  target.host = view.host_address();
  // The Host header keeps the host as written in the URL, while host holds the address form given
  // to the resolver.
  target.host_header = std::string(view.encoded_host());
  if (view.has_port() && !view.port().empty()) {
    // Boost.URL's port_number() wraps a number above 65535 instead of refusing it.
    const std::string_view digits = view.port();
    unsigned port = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // "99999", "0" and "8a" are refused; "080" parses to 80, so the port becomes "80" and the Host
    // header "h:80".
    if (failure != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: invalid port", url)));
    }
    target.port = std::to_string(port);
    target.host_header += ":" + target.port;
  }
  // An empty path becomes "/", and a fragment never reaches the request target.
  target.path_and_query = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) target.path_and_query += "?" + std::string(view.encoded_query());
  return target;
}

}  // namespace zyr::dashboard::detail
