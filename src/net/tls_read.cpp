// The response's head and body read over TLS.

#include "net/http_steps.hpp"

namespace zyr::net::detail {

Task<std::expected<void, HttpError>> read_head(TlsStream& stream, Connection& connection) {
  return read_head<TlsStream>(stream, connection);
}

Task<std::expected<void, HttpError>> read_rest(TlsStream& stream, Connection& connection) {
  return read_rest<TlsStream>(stream, connection);
}

}  // namespace zyr::net::detail
