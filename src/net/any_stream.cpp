// The stream's kinds side by side; each kind's operations are compiled in
// plain_io.cpp and tls_read.cpp / tls_write.cpp.

#include "net/any_stream.hpp"

namespace zyr::net::detail {

// Exactly one of plain_ and secure_ is engaged: TLS when a context is given, plain TCP otherwise.
AnyStream::AnyStream(const runtime::Executor& executor, std::shared_ptr<ssl::context> context)
    : context_(std::move(context)) {
  if (context_) {
    // The TLS stream refers to *context_, which the shared pointer member keeps alive.
    secure_.emplace(executor, *context_);
  } else {
    plain_.emplace(executor);
  }
}

AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() noexcept {
  return tcp().get_executor();
}

beast::tcp_stream& AnyStream::tcp() noexcept {
  // Over TLS, the TCP stream is the lowest layer of the ssl_stream.
  return plain_ ? *plain_ : beast::get_lowest_layer(*secure_);
}

void AnyStream::start_read(const ReadBuffers& buffers, IoHandler handler) {
  // Overload resolution picks the separately compiled operation for the engaged kind.
  if (secure_) return read_some(*secure_, buffers, std::move(handler));
  read_some(*plain_, buffers, std::move(handler));
}

void AnyStream::start_write(const WriteBuffers& buffers, IoHandler handler) {
  if (secure_) return write_some(*secure_, buffers, std::move(handler));
  write_some(*plain_, buffers, std::move(handler));
}

void AnyStream::start_teardown(beast::role_type role, EndHandler handler) {
  if (secure_) return teardown(role, *secure_, std::move(handler));
  teardown(role, *plain_, std::move(handler));
}

void AnyStream::close() {
  // Closing the TCP layer ends either kind at once; no TLS shutdown is exchanged.
  tcp().close();
}

}  // namespace zyr::net::detail
