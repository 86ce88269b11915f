/*
 * Certificate pinning for TLS connections: per-host JSON files under the configuration folder name
 * a primary SHA-256 fingerprint and optional backups. install_pinning stores a PinningVerifier in
 * a private ex-data slot of an SSL_CTX and sets pinning_verify_callback as its verify callback.
 * During a handshake the callback, for each certificate OpenSSL has already accepted, finds the
 * verifier through the connection's context, fingerprints the certificate being checked and
 * accepts it only if that fingerprint equals a pin. A missing verifier, a failed digest or an
 * exception refuses the certificate, and the context deletes the verifier when it is freed.
 */
#include "crypto/pinning.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "crypto/openssl_error.hpp"
#include "crypto/text_file.hpp"
#include "json/struct_reader.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/paths.hpp"

namespace zyr::crypto {
namespace {

using json::Presence;

std::unexpected<std::string> out_of_memory() {
  return std::unexpected(os_error_text(ENOMEM));
}

// Appends each array element to backup_fingerprints in order, duplicates included, and stops at
// the first element json::read refuses.
std::expected<void, json::Error> read_fingerprints(json::Source& source, ServerPinningConfig& record) {
  if (auto open = source.begin_array(); !open) return open;
  for (;;) {
    auto more = source.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::string fingerprint;
    if (auto done = json::read(source, fingerprint); !done) return done;
    record.backup_fingerprints.push_back(std::move(fingerprint));
  }
  return source.end_array();
}

// primary_fingerprint must be present; backup_fingerprints may be absent, which leaves the list
// empty.
constexpr json::Field<ServerPinningConfig> kFields[] = {
    json::field<&ServerPinningConfig::primary_fingerprint>("primary_fingerprint", Presence::Required),
    {"backup_fingerprints", Presence::Optional, read_fingerprints},
};
constexpr json::StructTable<ServerPinningConfig> kTable{"ServerPinningConfig", kFields};

// OpenSSL calls this when the context is freed, with whatever pointer the slot then holds;
// deleting a null pointer does nothing.
void free_verifier(void* /*parent*/, void* verifier, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
                   void* /*argp*/) {
  delete static_cast<PinningVerifier*>(verifier);
}

// The context's slot for its verifier. A slot of our own, freed with the
// context: Asio keeps its verify callback in the context's app data (slot 0)
// and deletes whatever it finds there.
int verifier_slot() {
  // The index is allocated once per process on first use; if that fails, the negative value is
  // kept and every later call sees it.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
  return slot;
}

const PinningVerifier* verifier_of(X509_STORE_CTX* context) {
  const int slot = verifier_slot();
  if (slot < 0) return nullptr;
  // The store context holds the SSL connection under SSL's own index; from it the callback reaches
  // the SSL_CTX where install_pinning left the verifier.
  auto* connection =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (connection == nullptr) return nullptr;
  return static_cast<const PinningVerifier*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), slot));
}

// Refuses the certificate at hand with a verify result that says why.
int refuse(X509_STORE_CTX* context) {
  // This code becomes the verify result that the connection reports for a pin refusal.
  X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int check_pins(X509_STORE_CTX* context) {
  const PinningVerifier* verifier = verifier_of(context);
  // A context without a verifier, or a slot that could not be allocated, refuses every
  // certificate.
  if (verifier == nullptr) return refuse(context);
  // The current certificate is the one OpenSSL is checking at this depth of the chain, not
  // necessarily the server's own.
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  if (certificate == nullptr) {
    log::warn(kVerifyLogTarget, "Certificate pinning: no certificate in context");
    return refuse(context);
  }
  auto pinned = verify_pinned_certificate(*certificate, verifier->config);
  if (!pinned) {
    log::warn(kVerifyLogTarget, "Certificate pinning verification error for {}: {}", verifier->host,
              pinned.error());
    return refuse(context);
  }
  if (!*pinned) {
    log::warn(kVerifyLogTarget, "Certificate pinning verification failed for {}: fingerprint mismatch",
              verifier->host);
    return refuse(context);
  }
  log::info(kVerifyLogTarget, "Certificate pinning verification passed for {}", verifier->host);
  return 1;
}

}  // namespace

std::expected<ServerPinningConfig, std::string> pinning_config_from_json(std::string_view text) {
  auto config = json::struct_from_text(text, kTable);
  if (!config) return std::unexpected(config.error().display());
  return std::move(*config);
}

std::expected<std::filesystem::path, std::string> pinning_config_path(std::string_view host) {
  return or_out_of_memory(
      [&]() -> std::expected<std::filesystem::path, std::string> {
        const auto base = paths::config_dir();
        if (!base) return std::unexpected(std::string("Failed to get config directory"));
        const std::filesystem::path folder = *base / "zyr-agent" / "pinning";
        // Unlike certificates_dir, this creates the pinning folder, even when a config is only
        // being loaded.
        if (auto made = files::create_folders(folder.string()); !made) {
          return std::unexpected(
              fmt::format("Failed to create pinning config directory: {}", made.error().display()));
        }
        // The host is used as the file name as given: "example.com" gives
        // <config>/zyr-agent/pinning/example.com.json.
        return folder / fmt::format("{}.json", host);
      },
      out_of_memory);
}

std::expected<ServerPinningConfig, std::string> load_pinning_config(std::string_view host) {
  return or_out_of_memory(
      [&]() -> std::expected<ServerPinningConfig, std::string> {
        auto path = pinning_config_path(host);
        if (!path) return std::unexpected(std::move(path.error()));
        std::error_code ec;
        // A file known to be absent gets its own error; when existence cannot be determined, ec is
        // set and the read below reports the failure.
        if (!std::filesystem::exists(*path, ec) && !ec)
          return std::unexpected(fmt::format("No pinning config found for host: {}", host));
        auto text = read_text_file(*path);
        if (!text) return std::unexpected(fmt::format("Failed to read pinning config: {}", text.error()));
        auto config = pinning_config_from_json(*text);
        if (!config)
          return std::unexpected(fmt::format("Failed to parse pinning config: {}", config.error()));
        log::info(kPinningLogTarget, "Loaded pinning config for host: {}", host);
        return std::move(*config);
      },
      out_of_memory);
}

std::expected<std::string, std::string> certificate_fingerprint(const x509_st& certificate) {
  // EVP_MAX_MD_SIZE holds any digest; SHA-256 fills 32 bytes of it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ERR_clear_error();
  if (X509_digest(&certificate, EVP_sha256(), digest, &length) != 1) {
    return std::unexpected(fmt::format("Failed to calculate certificate fingerprint: {}", openssl_error()));
  }
  return or_out_of_memory(
      [&]() -> std::expected<std::string, std::string> {
        std::string text;
        // Two hex digits per byte and a colon between bytes: 32 bytes give 95 characters, such as
        // "AB:01:...".
        text.reserve(length * 3);
        for (unsigned int i = 0; i < length; ++i) {
          if (i > 0) text.push_back(':');
          // Not format_to, which compiles fmt 9's whole engine into this file.
          text += fmt::format("{:02X}", digest[i]);
        }
        return text;
      },
      out_of_memory);
}

std::expected<bool, std::string> verify_pinned_certificate(const x509_st& certificate,
                                                           const ServerPinningConfig& config) {
  auto fingerprint = certificate_fingerprint(certificate);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  // Pins are compared as exact text, so a stored pin must be upper case with colons to match;
  // "ab:01:..." never does.
  if (*fingerprint == config.primary_fingerprint) return true;
  for (const auto& backup : config.backup_fingerprints) {
    if (*fingerprint == backup) return true;
  }
  return false;
}

int pinning_verify_callback(int preverified, x509_store_ctx_st* context) {
  // The ordinary verification refused this certificate: that stands.
  if (preverified == 0) return 0;
  // Nothing may unwind into OpenSSL: a check that could not be made refuses
  // the certificate, so the handshake fails, and says why.
  try {
    // check_pins returns 1 only when the current certificate's fingerprint matches a pin.
    return check_pins(context);
  } catch (const std::exception& e) {
    log::warn(kVerifyLogTarget, "Certificate pinning verification error: {}", e.what());
  } catch (...) {
    log::warn(kVerifyLogTarget, "Certificate pinning verification error: unknown exception");
  }
  // Reached only after an exception, which the warning above has named.
  return refuse(context);
}

std::expected<void, std::string> install_pinning(ssl_ctx_st& context, PinningVerifier verifier) {
  return or_out_of_memory(
      [&]() -> std::expected<void, std::string> {
        const int slot = verifier_slot();
        if (slot < 0)
          return std::unexpected(fmt::format("Failed to attach pinning verifier: {}", openssl_error()));
        // The verifier is allocated before the slot is touched, so a failure leaves the context as
        // it was and unique_ptr frees the new copy.
        auto owned = std::make_unique<PinningVerifier>(std::move(verifier));
        auto* previous = static_cast<PinningVerifier*>(SSL_CTX_get_ex_data(&context, slot));
        if (SSL_CTX_set_ex_data(&context, slot, owned.get()) != 1)
          return std::unexpected(fmt::format("Failed to attach pinning verifier: {}", openssl_error()));
        // From here the context owns the verifier, and free_verifier deletes it along with the
        // context.
        owned.release();
        // A verifier from an earlier install on this context is replaced and deleted.
        delete previous;
        // SSL_VERIFY_PEER makes the handshake verify the server's chain; this replaces any verify
        // callback set on the context before.
        SSL_CTX_set_verify(&context, SSL_VERIFY_PEER, pinning_verify_callback);
        return {};
      },
      out_of_memory);
}

}  // namespace zyr::crypto
