#pragma once
// The client certificate that the dashboard client can present (mutual TLS):
// three PEM files in the `certificates` folder of the agent's configuration
// folder, read whole (regular files of at most 1 MiB, UTF-8 text). Nothing is
// cached: each call reads the files again. The private key's text is a
// secret: no error text or log line of this module carries it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::crypto {

struct ClientCertificates {
  std::string cert_pem;               // client.crt, whole
  std::string key_pem;                // client.key, whole
  std::vector<std::string> ca_certs;  // ca_chain.crt cut into one PEM block per certificate, in file order
  std::string serial;                 // the client certificate's serial, see CertificateSerial
  std::string not_before;
  std::string not_after;
};

// What read_certificate_serial finds in a certificate.
struct CertificateSerial {
  // Upper-case hexadecimal, no separators, leading zero bytes dropped; "0"
  // for zero, a leading "-" for a negative number.
  std::string serial;
  // The validity times as OpenSSL prints them ("Jan  2 03:04:05 2026 GMT").
  std::string not_before;
  std::string not_after;
};

// <configuration folder>/zyr-agent/certificates; fails with "Failed to get
// config directory" when there is no configuration folder. Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> certificates_dir();

// Reads client.crt ("Failed to read certificate: {}"), client.key ("Failed to
// read private key: {}") and ca_chain.crt ("Failed to read CA chain: {}"),
// cuts the chain with split_ca_chain and reads the client certificate's
// serial and validity; the errors of certificates_dir and
// read_certificate_serial are passed on.
[[nodiscard]] std::expected<ClientCertificates, std::string> load_client_certificates();

// Fails with "Failed to parse certificate: {}", "Failed to get serial: {}" or
// "Failed to format serial: {}", each with OpenSSL's text.
[[nodiscard]] std::expected<CertificateSerial, std::string> read_certificate_serial(
    std::string_view cert_pem);

// Cuts `chain` (valid UTF-8) after every "-----END CERTIFICATE-----" line
// (RFC 7468); each piece is trimmed of White_Space and, unless empty, given a
// line feed and the end line again. Text after the last end line that is not
// blank becomes one more piece, which will not parse unless it is a whole
// certificate block.
std::vector<std::string> split_ca_chain(std::string_view chain);

}  // namespace zyr::crypto
