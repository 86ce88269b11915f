#pragma once
// A TLS server that requires a client certificate, for the dashboard
// client's mutual-TLS and pinning tests: `openssl s_server -www` on
// 127.0.0.1, stopped by its pid on destruction. Its status page (the answer
// to any GET) names the client certificate it received, if any.
//
// The certificates come from make_certificate_chain: a three-level chain made
// with the openssl command line in a temporary folder.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zyr::testing {

// PEM files, all EC P-256 unless said otherwise.
struct CertificateChain {
  std::filesystem::path root;          // self-signed CA
  std::filesystem::path intermediate;  // CA signed by root
  std::filesystem::path server;        // signed by intermediate, for IP 127.0.0.1
  std::filesystem::path server_key;
  std::filesystem::path client;  // signed by intermediate, serial 0ABCDEF0123, CN "zyr test client"
  std::filesystem::path client_key;
  std::filesystem::path stranger;  // a client certificate of a CA the server does not know
  std::filesystem::path stranger_key;
  std::filesystem::path other_key;  // an EC key that belongs to no certificate
  std::filesystem::path rsa_key;    // an RSA key that belongs to no certificate
};
std::expected<CertificateChain, std::string> make_certificate_chain(const std::filesystem::path& folder);

// Runs the openssl command line with `arguments`; the error quotes its output.
std::expected<void, std::string> run_openssl(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& folder);

class TlsServer final {
 public:
  // Presents chain.server with the intermediate and requires a client
  // certificate that verifies up to chain.root.
  static std::expected<std::unique_ptr<TlsServer>, std::string> start(const CertificateChain& chain);

  class Key {
    friend class TlsServer;
    Key() = default;
  };
  explicit TlsServer(Key) {}
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string url() const;
  // What s_server wrote so far (its handshake errors among it).
  std::string output() const;

 private:
  TempDir temp_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zyr::testing
