#pragma once
// Shared by the crypto tests: a generated certificate chain and a
// configuration folder of the test's own (XDG_CONFIG_HOME) into which the
// client-certificate and pinning files are placed.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "peers/ftp_fixture.hpp"
#include "peers/peer_process.hpp"
#include "peers/tls_server.hpp"
#include "support/temp_dir.hpp"

namespace zyr::crypto::testing_support {

// The certificate's SHA-256 fingerprint as the openssl command prints it after
// "sha256 Fingerprint=": "AB:CD:...".
inline std::string openssl_fingerprint(const std::filesystem::path& certificate) {
  auto outcome = ::zyr::testing::run_command(
      {"/usr/bin/openssl", "x509", "-in", certificate.string(), "-noout", "-fingerprint", "-sha256"},
      ::zyr::testing::environment_without_python());
  EXPECT_TRUE(outcome && outcome->status == 0);
  const std::string text = outcome ? outcome->output : "";
  const auto at = text.find('=');
  return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n') - at - 1);
}

class CryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_folder_ = std::make_unique<::zyr::testing::TempDir>();
    auto made = ::zyr::testing::make_certificate_chain(chain_folder_->path());
    ASSERT_TRUE(made) << made.error();
    chain_ = *made;
  }
  static void TearDownTestSuite() { chain_folder_.reset(); }

  std::filesystem::path certificates_folder() const { return home_.path() / "zyr-agent" / "certificates"; }
  std::filesystem::path pinning_folder() const { return home_.path() / "zyr-agent" / "pinning"; }

  // client.crt, client.key and ca_chain.crt (root then intermediate).
  void place_client_files() const {
    std::filesystem::create_directories(certificates_folder());
    std::filesystem::copy_file(chain_.client, certificates_folder() / "client.crt");
    std::filesystem::copy_file(chain_.client_key, certificates_folder() / "client.key");
    ::zyr::testing::write_file(certificates_folder() / "ca_chain.crt",
                               read(chain_.root) + read(chain_.intermediate));
  }

  static std::string read(const std::filesystem::path& path) { return ::zyr::testing::read_file(path); }

  inline static std::unique_ptr<::zyr::testing::TempDir> chain_folder_;
  inline static ::zyr::testing::CertificateChain chain_;
  ::zyr::testing::TempDir home_;
  ::zyr::testing::ScopedEnvironment config_home_{"XDG_CONFIG_HOME", home_.path().string()};
};

}  // namespace zyr::crypto::testing_support
