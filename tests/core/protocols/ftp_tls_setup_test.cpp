// The agent's TLS client set-up as FTPS meets it, through the FTP client
// (which lets the certificate's name differ from the address connected to):
// the version floor and the host-name rule hold whatever the server offers and
// whatever the system's OpenSSL policy would allow.
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/protocols/ftp_client.hpp"
#include "core/protocols/ftp_test_support.hpp"
#include "peers/ftp_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

using testing::start_ftp_server;
using zyr::testing::FtpServerOptions;
using zyr::testing::ScopedEnvironment;
using zyr::testing::TempDir;
using zyr::testing::write_file;

// A system policy that lets TLS 1.0 and the ciphers of its time through: the
// floor must be the agent's own. OpenSSL reads it when the process first uses
// OpenSSL, which CTest runs each test in a process of its own for.
constexpr const char* kPermissivePolicy = R"(openssl_conf = permissive
[permissive]
ssl_conf = ssl_settings
[ssl_settings]
system_default = old_versions_allowed
[old_versions_allowed]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
)";

struct SetUpCase {
  std::string name;
  std::string certificate_names;  // the server certificate's subjectAltName
  bool tls_1_1_only = false;
  std::string host;     // the name the certificate must match
  std::string refusal;  // held by the upgrade's error; empty: the upgrade succeeds
};

void PrintTo(const SetUpCase& test, std::ostream* out) {
  *out << test.name;
}

const std::vector<SetUpCase> kSetUpCases = {
    {"WholeLabelWildcardMatches", "DNS:*.zyr.test", false, "ftp.zyr.test", ""},
    {"PartialWildcardMatchesNothing", "DNS:f*.zyr.test", false, "ftp.zyr.test",
     "certificate verify failed: hostname mismatch"},
    {"Tls11OnlyServerIsRefused", "DNS:localhost", true, "localhost", "protocol version"},
};

class FtpTlsSetUpTest : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(FtpTlsSetUpTest, UpgradeKeepsTheAgentsTlsRules) {
  const SetUpCase& test = GetParam();
  FtpServerOptions options;
  options.tls = true;
  options.certificate_names = test.certificate_names;
  options.tls_1_1_only = test.tls_1_1_only;
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  const TempDir folder;
  write_file(folder.path() / "openssl.cnf", kPermissivePolicy);
  const ScopedEnvironment policy("OPENSSL_CONF", (folder.path() / "openssl.cnf").string());
  const ScopedEnvironment trust("SSL_CERT_FILE", server->ca_file().string());
  auto client = FtpClient::connect(fmt::format("127.0.0.1:{}", server->port()));
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto connector = FtpTlsConnector::create();
  ASSERT_TRUE(connector.has_value()) << connector.error();

  const auto upgraded = client->upgrade_to_tls(*connector, test.host);

  if (test.refusal.empty()) {
    EXPECT_TRUE(upgraded.has_value()) << upgraded.error().display() << server->output();
    return;
  }
  ASSERT_FALSE(upgraded.has_value());
  const std::string text = upgraded.error().display();
  EXPECT_TRUE(text.starts_with("Secure error: ")) << text;
  EXPECT_NE(text.find(test.refusal), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpTlsSetUpTest, ::testing::ValuesIn(kSetUpCases),
                         [](const ::testing::TestParamInfo<SetUpCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zyr::core::protocols
