#pragma once
// Owners of the OpenSSL objects this module makes. Every object is freed with
// its own free function when its owner goes, on every path.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zyr::crypto {

template <auto Free>
struct OpensslDeleter {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};

using X509Ptr = std::unique_ptr<X509, OpensslDeleter<&X509_free>>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<&EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslDeleter<&BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslDeleter<&BN_free>>;

// A text that OpenSSL allocated (BN_bn2hex); OPENSSL_free is a macro.
struct OpensslStringDeleter {
  void operator()(char* text) const;
};
using OpensslString = std::unique_ptr<char, OpensslStringDeleter>;

// The first certificate of a PEM text; the error is OpenSSL's text.
[[nodiscard]] std::expected<X509Ptr, std::string> parse_pem_certificate(std::string_view pem);

}  // namespace zyr::crypto
