// The request steps over TLS: the handshake, the client's TLS context, and the
// request steps instantiated for the TLS stream.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "dashboard/http_steps.hpp"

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

std::expected<std::shared_ptr<ssl::context>, HttpError> make_tls_context(const TlsContextHook& hook) {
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

}  // namespace zyr::dashboard::detail
