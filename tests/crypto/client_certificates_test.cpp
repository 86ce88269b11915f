#include "crypto/client_certificates.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto_test_support.hpp"
#include "peers/tls_server.hpp"
#include "support/temp_dir.hpp"

namespace zyr::crypto {
namespace {

using testing_support::CryptoTest;
using ::zyr::testing::write_file;

constexpr const char* kEnd = "-----END CERTIFICATE-----";

TEST(SplitCaChainTest, CutsAtEveryEndLine) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \n\t\r\n", {}},
      {"-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n",
       {"-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----"}},
      {"-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nBB\n"
       "-----END CERTIFICATE-----\n",
       {"-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\nBB\n-----END CERTIFICATE-----"}},
      // CRLF lines and indentation: each piece is trimmed, the end line put back on a line of its own.
      {"  -----BEGIN CERTIFICATE-----\r\nAA\r\n-----END CERTIFICATE-----\r\n\r\n",
       {std::string("-----BEGIN CERTIFICATE-----\r\nAA\n") + kEnd}},
      // Two end lines in a row make no empty entry.
      {"x\n-----END CERTIFICATE----------END CERTIFICATE-----", {std::string("x\n") + kEnd}},
      // Text after the last end line becomes an entry of its own.
      {"-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\ngarbage\n",
       {std::string("-----BEGIN CERTIFICATE-----\nAA\n") + kEnd, std::string("garbage\n") + kEnd}},
  };
  for (const auto& test : cases) EXPECT_EQ(split_ca_chain(test.text), test.pieces) << test.text;
}

class ClientCertificatesTest : public CryptoTest {};

TEST_F(ClientCertificatesTest, CertificatesDirIsBelowTheConfigurationFolder) {
  auto folder = certificates_dir();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, certificates_folder());
  EXPECT_FALSE(std::filesystem::exists(certificates_folder()));
}

TEST_F(ClientCertificatesTest, LoadsTheThreeFiles) {
  place_client_files();
  auto loaded = load_client_certificates();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->cert_pem, read(chain_.client));
  EXPECT_EQ(loaded->key_pem, read(chain_.client_key));
  ASSERT_EQ(loaded->ca_certs.size(), 2u);
  // The cut pieces are the files' own blocks (openssl ends them with a line feed).
  EXPECT_EQ(loaded->ca_certs[0] + "\n", read(chain_.root));
  EXPECT_EQ(loaded->ca_certs[1] + "\n", read(chain_.intermediate));
  EXPECT_EQ(loaded->serial, "ABCDEF0123");
  EXPECT_TRUE(loaded->not_before.ends_with(" GMT")) << loaded->not_before;
  EXPECT_TRUE(loaded->not_after.ends_with(" GMT")) << loaded->not_after;
  EXPECT_NE(loaded->not_before, loaded->not_after);
}

TEST_F(ClientCertificatesTest, EmptyOrBlankChainGivesNoCaCertificates) {
  for (const std::string chain : {"", "\n \t\n"}) {
    place_client_files();
    write_file(certificates_folder() / "ca_chain.crt", chain);
    auto loaded = load_client_certificates();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->ca_certs.empty());
    std::filesystem::remove_all(certificates_folder());
  }
}

TEST_F(ClientCertificatesTest, FileFaultsNameTheFile) {
  struct Case {
    std::string file;
    enum { Missing, Folder, Huge, NotUtf8 } fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"client.crt", Case::Missing, "Failed to read certificate: No such file or directory (os error 2)"},
      {"client.key", Case::Missing, "Failed to read private key: No such file or directory (os error 2)"},
      {"ca_chain.crt", Case::Missing, "Failed to read CA chain: No such file or directory (os error 2)"},
      {"client.key", Case::Folder, "Failed to read private key: Is a directory (os error 21)"},
      {"client.crt", Case::Huge, "Failed to read certificate: larger than the limit of 1048576 bytes"},
      {"ca_chain.crt", Case::Huge, "Failed to read CA chain: larger than the limit of 1048576 bytes"},
      {"client.key", Case::NotUtf8, "Failed to read private key: stream did not contain valid UTF-8"},
  };
  for (const auto& test : cases) {
    place_client_files();
    const auto path = certificates_folder() / test.file;
    std::filesystem::remove(path);
    if (test.fault == Case::Folder) std::filesystem::create_directory(path);
    if (test.fault == Case::Huge) write_file(path, std::string((1 << 20) + 1, 'A'));
    if (test.fault == Case::NotUtf8) write_file(path, "-----BEGIN PRIVATE KEY-----\n\xff\xfe\n");
    auto loaded = load_client_certificates();
    ASSERT_FALSE(loaded) << test.file;
    EXPECT_EQ(loaded.error(), test.error);
    std::filesystem::remove_all(certificates_folder());
  }
}

TEST_F(ClientCertificatesTest, GarbageCertificateFailsTheSerialRead) {
  place_client_files();
  write_file(certificates_folder() / "client.crt",
             "-----BEGIN CERTIFICATE-----\nnot base64 at all\n" + std::string(kEnd));
  auto loaded = load_client_certificates();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to parse certificate: error:")) << loaded.error();
}

TEST_F(ClientCertificatesTest, SerialFormsFollowTheNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"},
      {"0x0A", "0A"},
      {"0x00FF00", "FF00"},
      {"255", "FF"},
      {"0x0123456789ABCDEF01", "0123456789ABCDEF01"}};
  for (const auto& [given, expected] : cases) {
    const auto folder = home_.path() / ("serial-" + given);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(::zyr::testing::run_openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (folder / "k.pem").string(), "-out", (folder / "c.pem").string(), "-days", "1", "-subj",
         "/CN=serial", "-set_serial", given},
        folder));
    auto serial = read_certificate_serial(read(folder / "c.pem"));
    ASSERT_TRUE(serial) << serial.error();
    EXPECT_EQ(serial->serial, expected) << given;
  }
}

TEST_F(ClientCertificatesTest, SerialOfAKeyIsAParseError) {
  auto serial = read_certificate_serial(read(chain_.client_key));
  ASSERT_FALSE(serial);
  EXPECT_TRUE(serial.error().starts_with("Failed to parse certificate: ")) << serial.error();
  EXPECT_EQ(serial.error().find("PRIVATE"), std::string::npos) << serial.error();
}

}  // namespace
}  // namespace zyr::crypto
