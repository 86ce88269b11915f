/*
 * Wraps OpenSSL's EVP digest calls as an incremental SHA-256. create allocates an EVP context and
 * initialises it for SHA-256, update feeds byte spans into it, and finish_hex finalises it and
 * hex-encodes the digest. The context lives in a unique_ptr with a custom deleter, so a Sha256 can
 * be moved but not copied. Calls go create, then any number of updates, then finish_hex once.
 * Every failure becomes text that carries OpenSSL's queued error.
 */
#include "crypto/sha256.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/openssl_error.hpp"

namespace zyr::crypto {
namespace {

std::string failure_text(std::string_view step) {
  return fmt::format("SHA-256 {}: {}", step, openssl_error());
}

}  // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const {
  ::EVP_MD_CTX_free(context);
}

std::expected<Sha256, std::string> Sha256::create() {
  Context context(::EVP_MD_CTX_new());
  // A failed allocation is reported as the init step too, so both init failures read the same.
  if (!context) return std::unexpected(failure_text("init"));
  if (::EVP_DigestInit_ex(context.get(), ::EVP_sha256(), nullptr) != 1) {
    return std::unexpected(failure_text("init"));
  }
  return Sha256(std::move(context));
}

std::expected<void, std::string> Sha256::update(std::span<const char> bytes) {
  if (::EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    return std::unexpected(failure_text("update"));
  }
  return {};
}

std::expected<std::string, std::string> Sha256::finish_hex() {
  // Sized for EVP's largest digest; `length` then gives the real count, 32 for SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (::EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
    return std::unexpected(failure_text("final"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: a byte 0xA5 gives "a5".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace zyr::crypto
