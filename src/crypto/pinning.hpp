#pragma once
// Certificate pinning for the dashboard client: a per-host list of accepted
// certificate fingerprints, kept in <configuration folder>/zyr-agent/pinning/
// <host>.json, and the TLS verify callback that enforces it.
//
// With pinning installed on a TLS client context, every certificate of the
// server's chain that OpenSSL verifies (the root, each intermediate and the
// server's own, deepest first) must pass the ordinary verification and have a
// listed fingerprint; the first one that does not ends the handshake.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;         // OpenSSL's SSL_CTX
struct x509_st;            // OpenSSL's X509
struct x509_store_ctx_st;  // OpenSSL's X509_STORE_CTX

namespace zyr::crypto {

// The target of load_pinning_config's line.
inline constexpr std::string_view kPinningLogTarget = "zyr_agent::crypto::pinning";
// The target of the verify callback's lines: the dashboard client's.
inline constexpr std::string_view kVerifyLogTarget = "zyr_agent::dashboard::client";

// One pinning file, a JSON object:
// {"primary_fingerprint": "AB:CD:...", "backup_fingerprints": ["..."]}.
// Fingerprints are compared byte for byte with certificate_fingerprint's form:
// case and separators must match and nothing is trimmed.
struct ServerPinningConfig {
  std::string primary_fingerprint;               // required
  std::vector<std::string> backup_fingerprints;  // optional, default empty
};

// What the verify callback reads; owned by the TLS context it is installed on
// and never changed after installation, so handshakes on any thread may read it.
struct PinningVerifier {
  std::string host;  // for the log lines
  ServerPinningConfig config;
};

// Reads a pinning file's text. Unknown keys are ignored; the array form (the
// two values in this order) is accepted. The error is the JSON reader's
// message ("missing field `primary_fingerprint` at line 1 column 2").
[[nodiscard]] std::expected<ServerPinningConfig, std::string> pinning_config_from_json(std::string_view text);

// <configuration folder>/zyr-agent/pinning/<host>.json, after creating the
// pinning folder and its missing parents (on every call). Errors: "Failed to
// get config directory"; "Failed to create pinning config directory: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> pinning_config_path(std::string_view host);

// The pins of `host`. Errors: those of pinning_config_path; "No pinning
// config found for host: {}" when nothing is at the path; "Failed to read
// pinning config: {}"; "Failed to parse pinning config: {}". On success logs
// INFO "Loaded pinning config for host: {}" (kPinningLogTarget).
[[nodiscard]] std::expected<ServerPinningConfig, std::string> load_pinning_config(std::string_view host);

// SHA-256 of the certificate's DER form as 32 upper-case hexadecimal pairs
// joined by ":" (95 characters). Error: "Failed to calculate certificate
// fingerprint: {}".
[[nodiscard]] std::expected<std::string, std::string> certificate_fingerprint(const x509_st& certificate);

// True when the certificate's fingerprint is the primary one or a backup.
[[nodiscard]] std::expected<bool, std::string> verify_pinned_certificate(const x509_st& certificate,
                                                                         const ServerPinningConfig& config);

// The verify callback (OpenSSL's form: the pre-verification result and the
// verification context; non-zero accepts). Logs WARN or INFO lines with the
// host (kVerifyLogTarget); a certificate that failed the ordinary
// verification is refused without a line.
int pinning_verify_callback(int preverified, x509_store_ctx_st* context);

// Gives `context` the verifier (the context owns it from then on and frees it
// with itself) and installs pinning_verify_callback with peer verification.
// Error: "Failed to attach pinning verifier: {}".
[[nodiscard]] std::expected<void, std::string> install_pinning(ssl_ctx_st& context, PinningVerifier verifier);

}  // namespace zyr::crypto
