#pragma once
// The agent's one TLS client set-up, shared by HTTPS, WSS and FTPS: the
// context, the name of the peer on each connection, and why a peer was
// refused. OpenSSL's types stay opaque here.

#include <expected>
#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace zyr::crypto {

struct TlsContextFree {
  void operator()(ssl_ctx_st* context) const;
};
using TlsClientContext = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// A new TLS client context: TLS 1.2 or later, whatever the system's OpenSSL
// policy would allow; the peer's chain verified against the system roots as
// they are now (SSL_CERT_FILE and SSL_CERT_DIR honoured); host names matched
// without partial wildcards ("f*.example.com" matches no name). Callers add
// what their connections need: a client certificate and extra CAs
// (ClientIdentity::apply), pinning, session caching. Errors: OpenSSL's text,
// after "system roots: " when the roots could not be loaded.
[[nodiscard]] std::expected<TlsClientContext, std::string> make_tls_client_context();

// Names the server that `connection` must reach; call it before the
// handshake. An IP address (IPv4, or IPv6 without brackets) must be one of the
// certificate's addresses and is never sent as SNI (RFC 6066 section 3); a
// host name is sent as SNI and must match one of the certificate's names.
// Errors: OpenSSL's text.
[[nodiscard]] std::expected<void, std::string> expect_peer(ssl_st& connection, const std::string& host);

// After a failed handshake: why the certificate check refused the peer
// ("hostname mismatch", "unable to get local issuer certificate"), or absent
// when it did not refuse it.
std::optional<std::string> peer_refusal(const ssl_st& connection);

}  // namespace zyr::crypto
