#pragma once
// An incremental SHA-256 (FIPS 180-4) over OpenSSL EVP. Failures carry OpenSSL's
// error text; nothing from OpenSSL leaves this wrapper.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

// OpenSSL's EVP_MD_CTX, kept out of this header.
struct evp_md_ctx_st;

namespace zyr::crypto {

class Sha256 final {
 public:
  // Errors: "SHA-256 init: {}" with OpenSSL's text.
  [[nodiscard]] static std::expected<Sha256, std::string> create();

  // Feeds bytes in order. Errors: "SHA-256 update: {}".
  [[nodiscard]] std::expected<void, std::string> update(std::span<const char> bytes);

  // The digest as 64 lower-case hex digits, two per byte, high nibble first.
  // Ends the computation. Errors: "SHA-256 final: {}".
  [[nodiscard]] std::expected<std::string, std::string> finish_hex();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  using Context = std::unique_ptr<evp_md_ctx_st, ContextDeleter>;
  explicit Sha256(Context context) : context_(std::move(context)) {}

  Context context_;
};

}  // namespace zyr::crypto
