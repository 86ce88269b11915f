/*
 * Sets up the shared TLS client context and each connection's expected peer.
 * make_tls_client_context creates the context with TLS 1.2 at least, the system roots, peer
 * verification and no partial wildcards. expect_peer is called on each connection before the
 * handshake, and peer_refusal reads the verification result after it fails. The two set-up steps
 * first clear OpenSSL's error queue, so the text openssl_error reports comes from their own calls.
 */
#include "crypto/tls_client_context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "crypto/openssl_error.hpp"

namespace zyr::crypto {
namespace {

bool is_ip_address(const std::string& host) {
  // in6_addr's size fits either family, since inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
  // The bytes are thrown away; only the parse result is used.
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

void TlsContextFree::operator()(ssl_ctx_st* context) const {
  SSL_CTX_free(context);
}

std::expected<TlsClientContext, std::string> make_tls_client_context() {
  ERR_clear_error();
  TlsClientContext context(SSL_CTX_new(TLS_client_method()));
  if (!context) return std::unexpected(openssl_error());
  SSL_CTX* native = context.get();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return std::unexpected(openssl_error());
  if (SSL_CTX_set_default_verify_paths(native) != 1)
    return std::unexpected(fmt::format("system roots: {}", openssl_error()));
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // Each connection inherits the flags; naming the host later keeps them.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(native), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return context;
}

std::expected<void, std::string> expect_peer(ssl_st& connection, const std::string& host) {
  ERR_clear_error();
  // An IP literal is checked against the certificate's addresses and gets no SNI. A name gets both
  // SNI and a host-name check, and the && stops at the first call that fails.
  const bool named = is_ip_address(host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(&connection), host.c_str()) == 1
                         : SSL_set_tlsext_host_name(&connection, host.c_str()) == 1 &&
                               SSL_set1_host(&connection, host.c_str()) == 1;
  if (!named) return std::unexpected(openssl_error());
  return {};
}

std::optional<std::string> peer_refusal(const ssl_st& connection) {
  const long verdict = SSL_get_verify_result(&connection);
  if (verdict == X509_V_OK) return std::nullopt;
  return X509_verify_cert_error_string(verdict);
}

}  // namespace zyr::crypto
