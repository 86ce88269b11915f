// FtpHandler with explicit TLS ("ftps"), against pyftpdlib with a test CA.
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocols/ftp.hpp"
#include "core/protocols/ftp_test_support.hpp"
#include "core/protocols/protocol_test_support.hpp"
#include "peers/ftp_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

namespace fs = std::filesystem;
using testing::ftp_config_for;
using testing::joined;
using testing::pattern_bytes;
using testing::ProgressLog;
using testing::run;
using testing::start_ftp_server;
using testing::tls_login_lines;
using zyr::testing::FtpServer;
using zyr::testing::FtpServerOptions;
using zyr::testing::read_file;
using zyr::testing::ScopedEnvironment;
using zyr::testing::TempDir;
using zyr::testing::write_file;
using Calls = std::vector<ProgressLog::Call>;

// Server options with TLS on and everything else at its default. The other option builders start
// from these.
FtpServerOptions tls_options() {
  FtpServerOptions options;
  options.tls = true;
  return options;
}

// FTPS fixture that owns the server and, while the test runs, an SSL_CERT_FILE setting that trusts
// the server's CA. Members are destroyed in reverse order, so the trust setting goes first.
class FtpsTest : public ::testing::Test {
 protected:
  // Starts a TLS server and trusts its CA, as the system roots would.
  void start(FtpServerOptions options = tls_options()) {
    server_ = start_ftp_server(std::move(options));
    // Trust is set only when the server started. Otherwise `server_` stays null for the test's
    // assertion.
    if (server_) trust_.emplace("SSL_CERT_FILE", server_->ca_file().string());
  }

  fs::path source(const std::string& content) {
    const fs::path path = local_ / "source.bin";
    write_file(path, content);
    return path;
  }

  TempDir local_;
  std::unique_ptr<FtpServer> server_;
  std::optional<ScopedEnvironment> trust_;
};

// The log shows AUTH TLS, PBSZ 0 and PROT P before USER. After login, the commands match the plain
// upload.
TEST_F(FtpsTest, UploadsEverythingThroughOneProtectedDataConnection) {
  start();
  ASSERT_NE(server_, nullptr);
  const std::string content = pattern_bytes(20000);
  ProgressLog progress;
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server_, true));

  const auto result = run(handler->transfer(source(content), "out.bin", progress.callback(), nullptr));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server_->root() / "out.bin"), content);
  EXPECT_EQ(progress.calls(), (Calls{{20000, 20000}}));
  EXPECT_EQ(server_->log_lines(),
            joined(tls_login_lines(*server_), {"<- PASV", "<- STOR out.bin", "DATA 20000", "<- QUIT"}));
}

TEST_F(FtpsTest, ResumeAppendsTheRestInOneDataConnection) {
  start();
  ASSERT_NE(server_, nullptr);
  const std::string content = pattern_bytes(20000);
  write_file(server_->root() / "out.bin", content.substr(0, 8192));
  ProgressLog progress;
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server_, true));

  const auto result =
      run(handler->resume_transfer(source(content), "out.bin", progress.callback(), nullptr, 8192));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server_->root() / "out.bin"), content);
  EXPECT_EQ(progress.calls(), (Calls{{20000, 20000}}));
  EXPECT_EQ(server_->log_lines(),
            joined(tls_login_lines(*server_), {"<- PASV", "<- APPE out.bin", "DATA 11808", "<- QUIT"}));
}

TEST_F(FtpsTest, ResumeAtTheEndSendsNoDataCommand) {
  start();
  ASSERT_NE(server_, nullptr);
  write_file(server_->root() / "out.bin", "abc");
  ProgressLog progress;
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server_, true));

  const auto result =
      run(handler->resume_transfer(source("abc"), "out.bin", progress.callback(), nullptr, 3));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server_->root() / "out.bin"), "abc");
  EXPECT_EQ(progress.calls(), (Calls{{3, 3}}));
  // The offset 3 equals the file size, so after login only QUIT is sent and the remote "abc" is
  // left as it was.
  EXPECT_EQ(server_->log_lines(), joined(tls_login_lines(*server_), {"<- QUIT"}));
}

TEST_F(FtpsTest, LineEndingBytesArriveUnchanged) {
  start();
  ASSERT_NE(server_, nullptr);
  std::string content;
  // 10000 pairs of "\r\n" and "x\n" make 40000 bytes, which must arrive unchanged over the
  // protected data connection.
  for (int i = 0; i < 20000; ++i) content += (i % 2 == 0) ? "\r\n" : "x\n";
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server_, true));

  const auto result = run(handler->transfer(source(content), "text.txt", {}, nullptr));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server_->root() / "text.txt"), content);
}

TEST_F(FtpsTest, FileSizeOverTls) {
  start();
  ASSERT_NE(server_, nullptr);
  write_file(server_->root() / "remote.bin", pattern_bytes(999));

  const auto size =
      run(std::make_unique<FtpHandler>(ftp_config_for(*server_, true))->get_file_size("remote.bin"));

  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, 999u);
  EXPECT_EQ(server_->log_lines(), joined(tls_login_lines(*server_), {"<- SIZE remote.bin"}));
}

// One upgrade failure: the server options, the host the handler connects to and checks the
// certificate against, and whether the CA is trusted.
struct UpgradeCase {
  std::string name;
  FtpServerOptions options;
  std::string host;
  bool trust_ca = true;
  std::string expected;
};

void PrintTo(const UpgradeCase& test, std::ostream* out) {
  *out << test.name;
}

FtpServerOptions tls_replying(std::string command, std::string reply) {
  FtpServerOptions options = tls_options();
  options.replies = {{std::move(command), std::move(reply)}};
  return options;
}

FtpServerOptions tls_garbage(std::string command) {
  FtpServerOptions options = tls_options();
  options.garbage = {std::move(command)};
  return options;
}

FtpServerOptions certificate_for(std::string names) {
  FtpServerOptions options = tls_options();
  options.certificate_names = std::move(names);
  return options;
}

// Shared prefix of the certificate-verify errors. Each case appends OpenSSL's reason.
constexpr const char* kVerifyFailed =
    "Failed to upgrade to TLS: Secure error: error:0A000086:SSL routines::certificate verify failed: ";

// The first four cases refuse one of the TLS commands. The last three fail verification: a
// certificate for another name, an IP host against a certificate that lacks that address, and an
// untrusted CA.
const std::vector<UpgradeCase> kUpgradeFailures = {
    {"AuthRefused", tls_replying("AUTH", "534 No TLS here"), "localhost", true,
     "Failed to upgrade to TLS: Invalid response: [534] No TLS here"},
    {"GarbageReplyToAuth", tls_garbage("AUTH"), "localhost", true,
     "Failed to upgrade to TLS: Response contains an invalid syntax"},
    {"PbszRefused", tls_replying("PBSZ", "503 No"), "localhost", true,
     "Failed to upgrade to TLS: Invalid response: [503] No"},
    {"ProtRefused", tls_replying("PROT", "536 Clear only"), "localhost", true,
     "Failed to upgrade to TLS: Invalid response: [536] Clear only"},
    {"CertificateForAnotherName", certificate_for("DNS:other.example"), "localhost", true,
     std::string(kVerifyFailed) + "hostname mismatch"},
    {"CertificateWithoutTheAddress", tls_options(), "127.0.0.1", true,
     std::string(kVerifyFailed) + "IP address mismatch"},
    {"CaNotTrusted", tls_options(), "localhost", false,
     std::string(kVerifyFailed) + "unable to get local issuer certificate"},
};

// Uses FtpsTest for `local_` and `source`, but starts its own server instead of calling `start()`.
class FtpsUpgradeTest : public FtpsTest, public ::testing::WithParamInterface<UpgradeCase> {};

// Each failure ends the call before the user name is sent.
TEST_P(FtpsUpgradeTest, FailsBeforeLogin) {
  const UpgradeCase& test = GetParam();
  auto server = start_ftp_server(test.options);
  ASSERT_NE(server, nullptr);
  const fs::path no_roots = local_ / "no-roots.pem";
  // An empty PEM file, so when `trust_ca` is false no root is trusted at all.
  write_file(no_roots, "");
  const ScopedEnvironment roots("SSL_CERT_FILE",
                                test.trust_ca ? server->ca_file().string() : no_roots.string());
  FtpConfig record = ftp_config_for(*server, true);
  record.host = test.host;

  const auto result =
      run(std::make_unique<FtpHandler>(record)->transfer(source("data"), "out.bin", {}, nullptr));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransferError::transfer_failed(test.expected)) << result.error().display();
  // No USER line was logged, so no credentials were sent before the upgrade failed.
  for (const auto& line : server->log_lines()) EXPECT_FALSE(line.starts_with("<- USER")) << line;
  EXPECT_FALSE(fs::exists(server->root() / "out.bin"));
}

INSTANTIATE_TEST_SUITE_P(UpgradeFailures, FtpsUpgradeTest, ::testing::ValuesIn(kUpgradeFailures),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

// QUIT is answered with 421 after the upload. The call fails with the disconnect error, yet the
// uploaded file is whole on the server.
TEST_F(FtpsTest, QuitFailingFailsTheUpload) {
  FtpServerOptions options = tls_options();
  options.replies = {{"QUIT", "421 Going away badly"}};
  start(options);
  ASSERT_NE(server_, nullptr);
  const std::string content = pattern_bytes(5000);

  const auto result = run(std::make_unique<FtpHandler>(ftp_config_for(*server_, true))
                              ->transfer(source(content), "out.bin", {}, nullptr));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            TransferError::transfer_failed("Failed to disconnect: Invalid response: [421] Going away badly"));
  EXPECT_EQ(read_file(server_->root() / "out.bin"), content);
}

}  // namespace
}  // namespace zyr::core::protocols
