#include "crypto/client_identity.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"

namespace zyr::crypto {
namespace {

// Refuses to ask for a pass phrase: the agent runs without a terminal.
int no_pass_phrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) {
  return -1;
}

std::expected<PrivateKeyPtr, std::string> parse_private_key(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(std::string("key text too long"));
  ERR_clear_error();
  BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!input) return std::unexpected(openssl_error());
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(input.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) return std::unexpected(openssl_error());
  return key;
}

}  // namespace

struct ClientIdentity::Parsed {
  X509Ptr certificate;
  PrivateKeyPtr key;
};

ClientIdentity::ClientIdentity(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
ClientIdentity::~ClientIdentity() = default;
ClientIdentity::ClientIdentity(ClientIdentity&&) noexcept = default;
ClientIdentity& ClientIdentity::operator=(ClientIdentity&&) noexcept = default;

std::expected<ClientIdentity, std::string> ClientIdentity::parse(const ClientCertificates& files) {
  auto certificate = parse_pem_certificate(files.cert_pem);
  if (!certificate)
    return std::unexpected(fmt::format("Failed to parse client certificate: {}", certificate.error()));
  auto key = parse_private_key(files.key_pem);
  if (!key) return std::unexpected(fmt::format("Failed to parse private key: {}", key.error()));
  return ClientIdentity(std::make_unique<Parsed>(Parsed{std::move(*certificate), std::move(*key)}));
}

std::expected<void, std::string> ClientIdentity::apply(ssl_ctx_st& context,
                                                       std::span<const std::string> ca_certs) const {
  ERR_clear_error();
  if (SSL_CTX_use_certificate(&context, parsed_->certificate.get()) != 1)
    return std::unexpected(fmt::format("Failed to set client certificate: {}", openssl_error()));
  // The match is checked before the key is set as well as after: OpenSSL's
  // use_PrivateKey itself refuses a mismatched key of the certificate's type,
  // and a mismatch is to read as such, not as a key that could not be set.
  if (X509_check_private_key(parsed_->certificate.get(), parsed_->key.get()) != 1)
    return std::unexpected(fmt::format("Private key check failed: {}", openssl_error()));
  if (SSL_CTX_use_PrivateKey(&context, parsed_->key.get()) != 1)
    return std::unexpected(fmt::format("Failed to set private key: {}", openssl_error()));
  if (SSL_CTX_check_private_key(&context) != 1)
    return std::unexpected(fmt::format("Private key check failed: {}", openssl_error()));
  X509_STORE* store = SSL_CTX_get_cert_store(&context);
  for (const auto& pem : ca_certs) {
    auto certificate = parse_pem_certificate(pem);
    if (!certificate)
      return std::unexpected(fmt::format("Failed to parse CA certificate: {}", certificate.error()));
    if (X509_STORE_add_cert(store, certificate->get()) != 1)
      return std::unexpected(fmt::format("Failed to add CA certificate to store: {}", openssl_error()));
  }
  return {};
}

}  // namespace zyr::crypto
