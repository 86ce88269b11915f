#include "crypto/client_identity.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "crypto/crypto_test_support.hpp"
#include "crypto/pinning.hpp"

namespace zyr::crypto {
namespace {

using testing_support::CryptoTest;

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

ContextPtr new_context() {
  return ContextPtr(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
}

class ClientIdentityTest : public CryptoTest {
 protected:
  ClientCertificates files(const std::filesystem::path& certificate, const std::filesystem::path& key) const {
    ClientCertificates loaded;
    loaded.cert_pem = read(certificate);
    loaded.key_pem = read(key);
    return loaded;
  }
};

TEST_F(ClientIdentityTest, SetsTheIdentityAndTrustsTheChain) {
  auto identity = ClientIdentity::parse(files(chain_.client, chain_.client_key));
  ASSERT_TRUE(identity) << identity.error();
  auto context = new_context();
  const std::vector<std::string> ca_certs = {read(chain_.root), read(chain_.intermediate)};
  auto applied = identity->apply(*context, ca_certs);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_NE(SSL_CTX_get0_certificate(context.get()), nullptr);
  EXPECT_NE(SSL_CTX_get0_privatekey(context.get()), nullptr);
  // Both CA certificates are in the store; the same one twice is no fault.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()))), 2);
  auto twice = identity->apply(*context, ca_certs);
  EXPECT_TRUE(twice) << twice.error();
}

TEST_F(ClientIdentityTest, ParseFaultsNeverQuoteTheKey) {
  const std::string key_text = read(chain_.client_key);
  struct Case {
    std::string certificate;
    std::string key;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"", key_text, "Failed to parse client certificate: error:"},
      {key_text, key_text, "Failed to parse client certificate: error:"},
      {read(chain_.client), "", "Failed to parse private key: "},
      {read(chain_.client), read(chain_.client), "Failed to parse private key: "},
      {read(chain_.client), key_text.substr(0, key_text.size() / 2), "Failed to parse private key: "},
  };
  for (const auto& test : cases) {
    auto identity = ClientIdentity::parse({test.certificate, test.key, {}, "", "", ""});
    ASSERT_FALSE(identity);
    EXPECT_TRUE(identity.error().starts_with(test.prefix)) << identity.error();
    EXPECT_EQ(identity.error().find("PRIVATE KEY"), std::string::npos) << identity.error();
    EXPECT_EQ(identity.error().find(key_text.substr(40, 20)), std::string::npos) << identity.error();
  }
}

TEST_F(ClientIdentityTest, EncryptedKeyFailsWithoutAPrompt) {
  const auto encrypted = home_.path() / "encrypted.key";
  ASSERT_TRUE(::zyr::testing::run_openssl({"pkey", "-in", chain_.client_key.string(), "-aes256", "-passout",
                                           "pass:secret", "-out", encrypted.string()},
                                          home_.path()));
  auto identity = ClientIdentity::parse(files(chain_.client, encrypted));
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().starts_with("Failed to parse private key: ")) << identity.error();
}

TEST_F(ClientIdentityTest, KeyOfAnotherCertificateFailsTheCheck) {
  for (const auto& key : {chain_.other_key, chain_.rsa_key, chain_.stranger_key}) {
    auto identity = ClientIdentity::parse(files(chain_.client, key));
    ASSERT_TRUE(identity) << identity.error();
    auto context = new_context();
    auto applied = identity->apply(*context, {});
    ASSERT_FALSE(applied) << key;
    EXPECT_TRUE(applied.error().starts_with("Private key check failed: error:")) << applied.error();
  }
}

TEST_F(ClientIdentityTest, CaFaultsStopAtTheFirstBadEntry) {
  auto identity = ClientIdentity::parse(files(chain_.client, chain_.client_key));
  ASSERT_TRUE(identity) << identity.error();
  const std::vector<std::vector<std::string>> cases = {
      {read(chain_.root), "garbage\n-----END CERTIFICATE-----"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"},
      {read(chain_.client_key)},
  };
  for (const auto& ca_certs : cases) {
    auto context = new_context();
    auto applied = identity->apply(*context, ca_certs);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with("Failed to parse CA certificate: error:")) << applied.error();
  }
}

TEST_F(ClientIdentityTest, PinningVerifierIsOwnedByTheContext) {
  auto context = new_context();
  auto installed = install_pinning(*context, {"h", {"AA", {"BB"}}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(SSL_CTX_get_verify_mode(context.get()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_callback(context.get()), &pinning_verify_callback);
  // A second verifier replaces the first; both are freed (the leak checker would say otherwise).
  auto again = install_pinning(*context, {"h2", {"CC", {}}});
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace zyr::crypto
