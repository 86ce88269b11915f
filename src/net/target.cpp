/*
 * Checks URLs and caller headers before any connection is made. parse_target turns an http/https
 * or ws/wss URL, depending on the scheme family asked for, into the Target that connections are
 * made to: TLS flag, port, host for resolving, Host header and request target. check_header limits
 * a caller header to a token name, a value without CR, LF or NUL, and a name outside the reserved
 * list. Failures are InvalidUrl or InvalidRequest errors that quote the offending text.
 */
#include "net/target.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/text.hpp"

namespace zyr::net {
namespace detail {

// The tchar set of HTTP field names: letters, digits and these fifteen symbols.
bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127; strings of
    // different length never compare equal.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace detail

using detail::error;

// Gives nullopt for a well-formed URI, or else the parser's message.
std::optional<std::string> uri_syntax_error(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed) return std::nullopt;
  return parsed.error().message();
}

std::expected<void, HttpError> check_header(const HttpHeader& header,
                                            std::initializer_list<std::string_view> reserved) {
  const auto& [name, value] = header;
  if (name.empty() || !std::ranges::all_of(name, [](char c) {
        return detail::is_token_char(static_cast<unsigned char>(c));
      })) {
    return std::unexpected(error(HttpErrorKind::InvalidRequest,
                                 fmt::format("header name {} is not a token", text::quote_debug(name))));
  }
  // The explicit length 3 keeps the NUL in the set; a bare literal would end at "\r\n".
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(error(HttpErrorKind::InvalidRequest,
                                 fmt::format("the value of header {} holds CR, LF or NUL", name)));
  }
  for (const std::string_view own : reserved) {
    // Compares without regard to case, so "host" is refused just as "Host" is.
    if (detail::equal_ignoring_case(name, own)) {
      return std::unexpected(
          error(HttpErrorKind::InvalidRequest, fmt::format("header {} is set by the client", name)));
    }
  }
  return {};
}

std::expected<Target, HttpError> parse_target(std::string_view url, SchemeFamily family) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl, fmt::format("{}: {}", url, parsed.error().message())));
  const boost::urls::url_view& view = *parsed;
  Target target;
  const bool web_socket = family == SchemeFamily::WebSocket;
  const auto secure = web_socket ? boost::urls::scheme::wss : boost::urls::scheme::https;
  const auto plain = web_socket ? boost::urls::scheme::ws : boost::urls::scheme::http;
  if (view.scheme_id() == secure) {
    target.tls = true;
    target.port = "443";
  } else if (view.scheme_id() == plain) {
    target.port = "80";
  } else {
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl,
              fmt::format("{}: only {} are supported", url, web_socket ? "ws and wss" : "http and https")));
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
    case boost::urls::host_type::name:
      break;
    case boost::urls::host_type::none:
    case boost::urls::host_type::ipvfuture:
      return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: unsupported host", url)));
  }
  // host is what gets resolved, while host_header keeps the encoded text of the URL;
  // host_without_port stays equal to it before any port is appended.
  target.host = view.host_address();
  target.host_header = std::string(view.encoded_host());
  target.host_without_port = target.host_header;
  if (view.has_port() && !view.port().empty()) {
    // Boost.URL's port_number() wraps a number above 65535 instead of refusing it.
    const std::string_view digits = view.port();
    unsigned port = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Refuses 0, values above 65535, signs and trailing characters. "080" is accepted and written
    // back as "80", so the Host header reads "h:80".
    if (failure != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: invalid port", url)));
    }
    target.port = std::to_string(port);
    target.host_header += ":" + target.port;
  }
  // An empty path becomes "/", because the request line needs a path that starts with a slash.
  target.path_and_query = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) {
    // Appended piece by piece: "?" + std::string makes g++ 12 report a false
    // -Wrestrict (GCC bug 105329).
    target.path_and_query += '?';
    target.path_and_query += std::string_view(view.encoded_query());
  }
  return target;
}

}  // namespace zyr::net
