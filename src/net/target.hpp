#pragma once
// What a URL names for a connection, and the header checks of a request: shared
// by the HTTP client and the WebSocket stream. No Beast here, so these compile
// quickly on their own.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.hpp"

namespace zyr::net {

struct Target {
  bool tls = false;
  std::string host;  // for resolving, SNI and verification: no brackets, no port
  std::string port;
  std::string host_header;  // as the URL writes the host (brackets kept), with its port when it names one
  std::string host_without_port;  // as the URL writes the host, never a port
  std::string path_and_query;
};

// Which schemes a URL may have: http (port 80) and https (TLS, 443), or the
// WebSocket schemes ws (80) and wss (TLS, 443).
enum class SchemeFamily { Http, WebSocket };

// The target of an absolute URL of the family; InvalidUrl otherwise
// ("{url}: only http and https are supported", "{url}: no host", ...).
[[nodiscard]] std::expected<Target, HttpError> parse_target(std::string_view url,
                                                            SchemeFamily family = SchemeFamily::Http);

// The reason why `url` is not a URI (RFC 3986), or absent when it is one.
[[nodiscard]] std::optional<std::string> uri_syntax_error(std::string_view url);

// A header the client may send: a token name and a value free of CR, LF and
// NUL (RFC 9110 section 5); InvalidRequest otherwise. `reserved` names the
// headers that the client sets itself, refused too (case-insensitive).
[[nodiscard]] std::expected<void, HttpError> check_header(const HttpHeader& header,
                                                          std::initializer_list<std::string_view> reserved);

namespace detail {

inline HttpError error(HttpErrorKind kind, std::string detail) {
  return HttpError{kind, std::move(detail)};
}

// tchar of RFC 9110 section 5.6.2, in ASCII whatever the locale.
bool is_token_char(unsigned char c);

bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace detail
}  // namespace zyr::net
