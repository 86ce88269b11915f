// The TLS steps: the handshake and the TLS context of HTTPS and WSS (the
// request steps over TLS are in tls_write.cpp and tls_read.cpp).

#include <mutex>

#include <openssl/ssl.h>

#include <fmt/format.h>
#include "crypto/tls_client_context.hpp"

#include "net/streams.hpp"
#include "net/tls_roots.hpp"

namespace zyr::net::detail {

Task<std::expected<void, HttpError>> handshake(TlsStream& stream, const Target& target) {
  SSL* native = stream.native_handle();
  if (auto named = crypto::expect_peer(*native, target.host); !named)
    co_return std::unexpected(error(HttpErrorKind::Tls, fmt::format("{}: {}", target.host, named.error())));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (!ec) co_return std::expected<void, HttpError>{};
  HttpError failure = step_error(ec, HttpErrorKind::Tls, HttpErrorKind::Timeout, target.host);
  if (failure.kind == HttpErrorKind::Tls) {
    if (auto refusal = crypto::peer_refusal(*native)) failure.detail += fmt::format(" ({})", *refusal);
  }
  co_return std::unexpected(std::move(failure));
}

namespace {

std::expected<std::shared_ptr<ssl::context>, HttpError> new_tls_context(const TlsContextHook& hook) {
  auto made = crypto::make_tls_client_context();
  if (!made) return std::unexpected(error(HttpErrorKind::Setup, std::move(made.error())));
  // Asio's context takes the OpenSSL context over once it is made.
  auto context = std::make_shared<ssl::context>(made->get());
  SSL_CTX* native = made->release();
  if (hook) {
    if (auto done = hook(*native); !done)
      return std::unexpected(error(HttpErrorKind::Setup, std::move(done.error())));
  }
  return context;
}

// The last context made without a hook, with the roots it read.
struct SharedContext {
  std::mutex mutex;
  std::string roots;
  std::shared_ptr<ssl::context> context;
};

SharedContext& shared_context() {
  // Never destroyed: OpenSSL cleans up at exit, and a context must not be
  // freed after that.
  static SharedContext* const shared = new SharedContext;
  return *shared;
}

}  // namespace

// The server sync builds a client every 30 s: parsing the roots for each one
// cost tens of milliseconds and a mebibyte of memory churn every cycle. A
// context without a hook holds nothing but the roots, so clients share it
// while the roots are unchanged, and each still trusts the roots as they are
// when it is built. A failed build is not kept, nor a context whose roots
// could not be stamped.
std::expected<std::shared_ptr<ssl::context>, HttpError> make_tls_context(const TlsContextHook& hook) {
  if (hook) return new_tls_context(hook);
  auto roots = system_roots_stamp();
  if (!roots) return new_tls_context({});
  SharedContext& shared = shared_context();
  const std::lock_guard lock(shared.mutex);
  if (shared.context && shared.roots == roots) return shared.context;
  auto made = new_tls_context({});
  if (!made) return made;
  shared.roots = std::move(*roots);
  shared.context = *made;
  return shared.context;
}

}  // namespace zyr::net::detail
