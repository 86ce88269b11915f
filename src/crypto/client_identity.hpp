#pragma once
// The client side of mutual TLS on a TLS client context: the client
// certificate and its private key, checked to belong together, and the CA
// certificates that the context trusts besides the system roots (OpenSSL also
// completes the chain it presents from them).

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "crypto/client_certificates.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace zyr::crypto {

class ClientIdentity final {
 public:
  // Parses the certificate ("Failed to parse client certificate: {}"), then
  // the private key ("Failed to parse private key: {}"), each with OpenSSL's
  // text. An encrypted key fails: nothing prompts for a pass phrase.
  [[nodiscard]] static std::expected<ClientIdentity, std::string> parse(const ClientCertificates& files);

  ~ClientIdentity();
  ClientIdentity(ClientIdentity&&) noexcept;
  ClientIdentity& operator=(ClientIdentity&&) noexcept;

  // Sets the certificate ("Failed to set client certificate: {}") and the key
  // ("Failed to set private key: {}") on `context`, checks that they match
  // ("Private key check failed: {}"), then adds each of `ca_certs` in order to
  // its certificate store ("Failed to parse CA certificate: {}", "Failed to
  // add CA certificate to store: {}"). Stops at the first failure.
  [[nodiscard]] std::expected<void, std::string> apply(ssl_ctx_st& context,
                                                       std::span<const std::string> ca_certs) const;

 private:
  struct Parsed;
  explicit ClientIdentity(std::unique_ptr<Parsed> parsed);
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace zyr::crypto
