/*
 * Finds the agent's certificates folder under the configuration folder, reads client.crt,
 * client.key and ca_chain.crt from it, cuts the CA chain into single PEM blocks and reads the
 * client certificate's serial and validity through OpenSSL. load_client_certificates goes through
 * certificates_dir and then load_from, which stops at the first file that fails and names that
 * file in its error. The public functions run their work through or_out_of_memory, so running out
 * of memory comes back as the ENOMEM text.
 */
#include "crypto/client_certificates.hpp"

#include <cerrno>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>

#include "crypto/openssl_error.hpp"
#include "crypto/openssl_handles.hpp"
#include "crypto/text_file.hpp"
#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zyr::crypto {
namespace {

constexpr std::string_view kEndBoundary = "-----END CERTIFICATE-----";

// The out-of-memory error is the operating system's text for ENOMEM, a string like every other
// error here.
std::unexpected<std::string> out_of_memory() {
  return std::unexpected(os_error_text(ENOMEM));
}

// ASN1_TIME_print's form of a certificate time.
std::expected<std::string, std::string> print_time(const ASN1_TIME* time) {
  BioPtr output(BIO_new(BIO_s_mem()));
  if (!output || ASN1_TIME_print(output.get(), time) != 1) return std::unexpected(openssl_error());
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer; the text is copied into the returned string
  // before BioPtr frees the BIO.
  const long length = BIO_get_mem_data(output.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::expected<ClientCertificates, std::string> load_from(const std::filesystem::path& folder) {
  ClientCertificates loaded;
  auto certificate = read_text_file(folder / "client.crt");
  if (!certificate)
    return std::unexpected(fmt::format("Failed to read certificate: {}", certificate.error()));
  loaded.cert_pem = std::move(*certificate);
  auto key = read_text_file(folder / "client.key");
  if (!key) return std::unexpected(fmt::format("Failed to read private key: {}", key.error()));
  loaded.key_pem = std::move(*key);
  auto chain = read_text_file(folder / "ca_chain.crt");
  if (!chain) return std::unexpected(fmt::format("Failed to read CA chain: {}", chain.error()));
  // Cutting cannot fail; a blank chain file gives an empty list.
  loaded.ca_certs = split_ca_chain(*chain);
  // The serial is read from the text just loaded, so a client.crt that is readable but not a
  // certificate fails here rather than above.
  auto serial = read_certificate_serial(loaded.cert_pem);
  if (!serial) return std::unexpected(std::move(serial.error()));
  loaded.serial = std::move(serial->serial);
  loaded.not_before = std::move(serial->not_before);
  loaded.not_after = std::move(serial->not_after);
  return loaded;
}

}  // namespace

std::expected<std::filesystem::path, std::string> certificates_dir() {
  return or_out_of_memory(
      []() -> std::expected<std::filesystem::path, std::string> {
        const auto base = paths::config_dir();
        if (!base) return std::unexpected(std::string("Failed to get config directory"));
        return *base / "zyr-agent" / "certificates";
      },
      out_of_memory);
}

std::expected<ClientCertificates, std::string> load_client_certificates() {
  return or_out_of_memory(
      []() -> std::expected<ClientCertificates, std::string> {
        auto folder = certificates_dir();
        if (!folder) return std::unexpected(std::move(folder.error()));
        return load_from(*folder);
      },
      out_of_memory);
}

std::expected<CertificateSerial, std::string> read_certificate_serial(std::string_view cert_pem) {
  return or_out_of_memory(
      [&]() -> std::expected<CertificateSerial, std::string> {
        auto certificate = parse_pem_certificate(cert_pem);
        if (!certificate)
          return std::unexpected(fmt::format("Failed to parse certificate: {}", certificate.error()));
        // With a null second argument ASN1_INTEGER_to_BN allocates a new BIGNUM, which BignumPtr
        // frees.
        BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate->get()), nullptr));
        if (!number) return std::unexpected(fmt::format("Failed to get serial: {}", openssl_error()));
        OpensslString hex(BN_bn2hex(number.get()));
        if (!hex) return std::unexpected(fmt::format("Failed to format serial: {}", openssl_error()));
        auto not_before = print_time(X509_get0_notBefore(certificate->get()));
        auto not_after = print_time(X509_get0_notAfter(certificate->get()));
        // Both times are printed before either is checked; when both fail, the error of not_before
        // is the one reported.
        if (!not_before || !not_after) {
          return std::unexpected(fmt::format("Failed to format validity: {}",
                                             not_before ? not_after.error() : not_before.error()));
        }
        // hex.get() is copied into the string here, before OpensslString frees OpenSSL's text.
        return CertificateSerial{
            .serial = hex.get(), .not_before = std::move(*not_before), .not_after = std::move(*not_after)};
      },
      out_of_memory);
}

std::vector<std::string> split_ca_chain(std::string_view chain) {
  std::vector<std::string> pieces;
  for (;;) {
    // For "A\n-----END CERTIFICATE-----\n\nB\n-----END CERTIFICATE-----\n" the loop yields the
    // pieces for A and B; the final "\n" is found with no end line after it, trims to empty and is
    // dropped as the loop stops.
    const std::size_t end = chain.find(kEndBoundary);
    const std::string_view piece = text::trim_white_space(chain.substr(0, end));
    if (!piece.empty()) pieces.push_back(fmt::format("{}\n{}", piece, kEndBoundary));
    if (end == std::string_view::npos) break;
    chain.remove_prefix(end + kEndBoundary.size());
  }
  return pieces;
}

}  // namespace zyr::crypto
