// The request steps over TLS: the handshake, the client's TLS context, and the
// request steps instantiated for the TLS stream.

#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "dashboard/http_steps.hpp"
#include "dashboard/tls_roots.hpp"

namespace zyr::dashboard::detail {

Task<std::expected<void, HttpError>> handshake(TlsStream& stream, const Target& target) {
  SSL* native = stream.native_handle();
  X509_VERIFY_PARAM* parameters = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(parameters, target.host.c_str()) == 1
                                       : SSL_set_tlsext_host_name(native, target.host.c_str()) == 1 &&
                                             SSL_set1_host(native, target.host.c_str()) == 1;
  if (!named)
    co_return std::unexpected(error(HttpErrorKind::Tls, fmt::format("{}: {}", target.host, openssl_error())));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (!ec) co_return std::expected<void, HttpError>{};
  HttpError failure = step_error(ec, HttpErrorKind::Tls, HttpErrorKind::Timeout, target.host);
  const long verified = SSL_get_verify_result(native);
  if (failure.kind == HttpErrorKind::Tls && verified != X509_V_OK) {
    failure.detail += fmt::format(" ({})", X509_verify_cert_error_string(verified));
  }
  co_return std::unexpected(std::move(failure));
}

Task<std::expected<void, HttpError>> write_and_read_head(TlsStream& stream, Connection& connection,
                                                         Message& message) {
  return write_and_read_head<TlsStream>(stream, connection, message);
}

Task<std::expected<void, HttpError>> read_rest(TlsStream& stream, Connection& connection) {
  return read_rest<TlsStream>(stream, connection);
}

namespace {

std::expected<std::shared_ptr<ssl::context>, HttpError> new_tls_context(const TlsContextHook& hook) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return std::unexpected(error(HttpErrorKind::Setup, openssl_error()));
  }
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return std::unexpected(error(HttpErrorKind::Setup, fmt::format("system roots: {}", openssl_error())));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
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

}  // namespace zyr::dashboard::detail
