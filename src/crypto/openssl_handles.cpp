/*
 * Holds the out-of-line deleter for texts that OpenSSL allocates and reads the first certificate
 * of a PEM text from memory.
 */
#include "crypto/openssl_handles.hpp"

#include <limits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/openssl_error.hpp"

namespace zyr::crypto {

void OpensslStringDeleter::operator()(char* text) const {
  OPENSSL_free(text);
}

std::expected<X509Ptr, std::string> parse_pem_certificate(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so longer texts are refused before the cast.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(std::string("certificate text too long"));
  // Clearing first keeps earlier errors out of the text that openssl_error reports.
  ERR_clear_error();
  BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!input) return std::unexpected(openssl_error());
  X509Ptr certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
  if (!certificate) return std::unexpected(openssl_error());
  return certificate;
}

}  // namespace zyr::crypto
