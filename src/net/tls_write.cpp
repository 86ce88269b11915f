// The request written over TLS.

#include "net/http_steps.hpp"

namespace zyr::net::detail {

Task<std::expected<void, HttpError>> write_request(TlsStream& stream, Message& message) {
  return write_request<TlsStream>(stream, message);
}

}  // namespace zyr::net::detail
