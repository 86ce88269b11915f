#pragma once
// Internal to the HTTP client: what a request's URL names, and the header
// checks of a request. No Beast here, so these compile quickly on their own.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "dashboard/http.hpp"

namespace zyr::dashboard::detail {

inline HttpError error(HttpErrorKind kind, std::string detail) {
  return HttpError{kind, std::move(detail)};
}

struct Target {
  bool tls = false;
  bool host_is_ip = false;
  std::string host;  // for resolving, SNI and verification: no brackets, no port
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

// The target of an absolute http:// or https:// URL; InvalidUrl otherwise
// ("{url}: only http and https are supported", "{url}: no host", ...).
[[nodiscard]] std::expected<Target, HttpError> parse_target(std::string_view url);

// tchar of RFC 9110 section 5.6.2, in ASCII whatever the locale.
bool is_token_char(unsigned char c);

bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace zyr::dashboard::detail
