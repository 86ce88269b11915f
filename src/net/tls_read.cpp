// The stream's reads over TLS.

#include "net/any_stream.hpp"

namespace zyr::net::detail {

void read_some(TlsStream& stream, const ReadBuffers& buffers, IoHandler handler) {
  stream.async_read_some(buffers, std::move(handler));
}

}  // namespace zyr::net::detail
