// The dashboard client's client-certificate branch against a real TLS server
// (openssl s_server) that requires a client certificate.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/crypto_test_support.hpp"
#include "crypto/pinning.hpp"
#include "dashboard/client.hpp"
#include "peers/tls_server.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::dashboard {
namespace {

using ::zyr::crypto::testing_support::openssl_fingerprint;
using ::zyr::testing::write_file;

class MutualTlsTest : public crypto::testing_support::CryptoTest {
 protected:
  void SetUp() override {
    auto started = ::zyr::testing::TlsServer::start(chain_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    host_ = fmt::format("127.0.0.1:{}", server_->port());
  }

  DashboardClientConfig config(bool use_mtls = true) const {
    DashboardClientConfig made;
    made.base_url = server_->url();
    made.api_key = "zyrpk_testkey123";
    made.client_enabled = true;
    made.use_mtls = use_mtls;
    return made;
  }

  std::expected<DashboardClient, std::string> create(DashboardClientConfig settings) const {
    DashboardClientSeams seams;
    seams.clock = clock_;
    return DashboardClient::create(std::move(settings), std::move(seams));
  }

  // GET / through send_with_retry: the status page, or the transport error.
  std::expected<std::string, std::string> fetch(const DashboardClient& client) {
    return runtime_.block_on([](const DashboardClient& c,
                                std::string url) -> runtime::Task<std::expected<std::string, std::string>> {
      net::HttpRequest request;
      request.url = std::move(url);
      auto response = co_await c.send_with_retry(std::move(request));
      if (!response) co_return std::unexpected(response.error().display());
      if (response->status() != 200) co_return std::unexpected(fmt::format("status {}", response->status()));
      auto body = co_await response->read_body();
      // s_server closes at once after its page: what arrived is enough.
      co_return body ? *body : std::string("<body unread>");
    }(client, server_->url() + "/"));
  }

  void write_pins(const std::string& host, const std::string& json) const {
    std::filesystem::create_directories(pinning_folder());
    write_file(pinning_folder() / (host + ".json"), json);
  }

  std::string pins_json(const std::string& primary, const std::vector<std::string>& backups) const {
    std::string list;
    for (const auto& backup : backups) list += (list.empty() ? "" : ",") + fmt::format("\"{}\"", backup);
    return fmt::format(R"({{"primary_fingerprint":"{}","backup_fingerprints":[{}]}})", primary, list);
  }

  std::vector<std::string> client_lines() const { return log_.lines_of(kClientLogTarget); }

  ::zyr::testing::CapturedLog log_;
  runtime::Runtime runtime_{2};
  std::shared_ptr<::zyr::testing::FakeClock> clock_ = ::zyr::testing::FakeClock::make();
  std::unique_ptr<::zyr::testing::TlsServer> server_;
  std::string host_;
};

TEST_F(MutualTlsTest, PresentsTheClientCertificate) {
  place_client_files();
  auto settings = config();
  settings.use_pinning = false;
  auto client = create(settings);
  ASSERT_TRUE(client) << client.error();
  auto page = fetch(*client);
  ASSERT_TRUE(page) << page.error() << "\n" << server_->output();
  EXPECT_NE(page->find("zyr test client"), std::string::npos) << *page;
  EXPECT_EQ(client_lines(), std::vector<std::string>{"INFO Creating HTTP client with mTLS support"});
  // Without pinning no pinning file is looked up: the folder is not made.
  EXPECT_FALSE(std::filesystem::exists(pinning_folder()));
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(MutualTlsTest, ServerRefusesAClientWithoutItsCertificate) {
  // Without mTLS, with the server's root trusted the ordinary way.
  ::zyr::testing::ScopedEnvironment roots("SSL_CERT_FILE", chain_.root.string());
  auto plain = create(config(false));
  ASSERT_TRUE(plain) << plain.error();
  auto refused = fetch(*plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(clock_->sleeps().size(), 2u) << refused.error();

  // With a certificate of a CA the server does not trust.
  place_client_files();
  std::filesystem::copy_file(chain_.stranger, certificates_folder() / "client.crt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(chain_.stranger_key, certificates_folder() / "client.key",
                             std::filesystem::copy_options::overwrite_existing);
  auto stranger = create(config());
  ASSERT_TRUE(stranger) << stranger.error();
  auto also_refused = fetch(*stranger);
  EXPECT_FALSE(also_refused) << *also_refused;
}

TEST_F(MutualTlsTest, ConstructionFaults) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> spoil;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no certificates folder", [](const fs::path& folder) { fs::remove_all(folder); },
       "mTLS requested but failed to load certificate: Failed to read certificate: No such file or directory "
       "(os "
       "error 2)"},
      {"missing chain", [](const fs::path& folder) { fs::remove(folder / "ca_chain.crt"); },
       "mTLS requested but failed to load certificate: Failed to read CA chain: No such file or directory "
       "(os error "
       "2)"},
      {"garbage certificate", [](const fs::path& folder) { write_file(folder / "client.crt", "garbage"); },
       "mTLS requested but failed to load certificate: Failed to parse certificate: error:"},
      {"garbage key",
       [](const fs::path& folder) {
         write_file(folder / "client.key",
                    "-----BEGIN PRIVATE KEY-----\nsecret-key-bytes\n-----END PRIVATE KEY-----\n");
       },
       "Failed to parse private key: error:"},
      {"key of another certificate",
       [](const fs::path& folder) {
         fs::copy_file(chain_.other_key, folder / "client.key", fs::copy_options::overwrite_existing);
       },
       "Private key check failed: error:"},
      {"chain with trailing garbage",
       [](const fs::path& folder) { write_file(folder / "ca_chain.crt", read(chain_.root) + "garbage\n"); },
       "Failed to parse CA certificate: error:"},
  };
  for (const auto& test : cases) {
    place_client_files();
    test.spoil(certificates_folder());
    auto client = create(config());
    ASSERT_FALSE(client) << test.name;
    EXPECT_TRUE(client.error().starts_with(test.prefix)) << test.name << ": " << client.error();
    EXPECT_EQ(client.error().find("secret-key-bytes"), std::string::npos) << client.error();
    fs::remove_all(certificates_folder());
  }
}

TEST_F(MutualTlsTest, EmptyChainBuildsAClientThatTrustsOnlyTheSystemRoots) {
  place_client_files();
  write_file(certificates_folder() / "ca_chain.crt", "");
  auto client = create(config());
  ASSERT_TRUE(client) << client.error();
  EXPECT_FALSE(fetch(*client));  // the test root is not among the system roots

  ::zyr::testing::ScopedEnvironment roots("SSL_CERT_FILE", chain_.root.string());
  auto trusting = create(config());
  ASSERT_TRUE(trusting) << trusting.error();
  // The client's chain is then only its own certificate: the server cannot verify it.
  auto page = fetch(*trusting);
  EXPECT_FALSE(page) << *page;
}

TEST_F(MutualTlsTest, PinningPassesOnlyWithEveryFingerprintOfTheChain) {
  const std::string root = openssl_fingerprint(chain_.root);
  const std::string intermediate = openssl_fingerprint(chain_.intermediate);
  const std::string leaf = openssl_fingerprint(chain_.server);
  struct Case {
    std::string primary;
    std::vector<std::string> backups;
    bool passes;
  };
  const std::vector<Case> cases = {
      {root, {intermediate, leaf}, true}, {leaf, {root, intermediate}, true},
      {root, {intermediate}, false},      {root, {leaf}, false},
      {intermediate, {leaf}, false},
  };
  place_client_files();
  for (const auto& test : cases) {
    write_pins(host_, pins_json(test.primary, test.backups));
    clock_->clear_sleeps();
    auto client = create(config());
    ASSERT_TRUE(client) << client.error();
    auto page = fetch(*client);
    EXPECT_EQ(page.has_value(), test.passes) << (page ? *page : page.error());
  }
}

TEST_F(MutualTlsTest, PinningLogsEachCertificate) {
  place_client_files();
  const std::string root = openssl_fingerprint(chain_.root);
  write_pins(host_,
             pins_json(root, {openssl_fingerprint(chain_.intermediate), openssl_fingerprint(chain_.server)}));
  auto client = create(config());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(fetch(*client));
  const std::string passed = "INFO Certificate pinning verification passed for " + host_;
  EXPECT_EQ(client_lines(),
            (std::vector<std::string>{"INFO Creating HTTP client with mTLS support",
                                      "INFO Certificate pinning enabled for mTLS connection to " + host_,
                                      passed, passed, passed}));
  EXPECT_EQ(log_.lines_of(crypto::kPinningLogTarget),
            std::vector<std::string>{"INFO Loaded pinning config for host: " + host_});

  // Only the root pinned: the intermediate ends the handshake, on each of the three attempts.
  write_pins(host_, pins_json(root, {}));
  auto strict = create(config());
  ASSERT_TRUE(strict) << strict.error();
  auto refused = fetch(*strict);
  ASSERT_FALSE(refused);
  const auto lines = client_lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "WARN Certificate pinning verification failed for " + host_ + ": fingerprint mismatch"),
      3);
}

TEST_F(MutualTlsTest, LowerCasePinsNeverMatch) {
  place_client_files();
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  write_pins(host_, pins_json(lower(openssl_fingerprint(chain_.root)),
                              {lower(openssl_fingerprint(chain_.intermediate)),
                               lower(openssl_fingerprint(chain_.server))}));
  auto client = create(config());
  ASSERT_TRUE(client) << client.error();
  ASSERT_FALSE(fetch(*client));
  for (const auto& line : client_lines())
    EXPECT_EQ(line.find("verification passed"), std::string::npos) << line;
}

TEST_F(MutualTlsTest, PinningIsSkippedWithoutAUsableFile) {
  place_client_files();
  for (const std::string& content : {std::string(), std::string("{not json"), std::string("<none>")}) {
    std::filesystem::remove_all(pinning_folder());
    if (content != "<none>") write_pins(host_, content);
    auto client = create(config());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(fetch(*client)) << content;
    EXPECT_TRUE(std::filesystem::is_directory(pinning_folder()));
  }
  const std::string skipped = "INFO No pinning config found for " + host_ + ", skipping certificate pinning";
  const auto lines = client_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), skipped), 3);
}

TEST_F(MutualTlsTest, HostOfThePinningFileKeepsThePortAndDropsThePath) {
  place_client_files();
  // Pins for the host without its port are not this server's.
  write_pins("127.0.0.1", pins_json("AA", {}));
  auto settings = config();
  settings.base_url = server_->url() + "/dashboard/";
  auto client = create(settings);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(fetch(*client));
  EXPECT_FALSE(std::filesystem::exists(pinning_folder() / "127.0.0.1:.json"));
  const auto lines = client_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO No pinning config found for " + host_ + ", skipping certificate pinning"),
            lines.end());
}

}  // namespace
}  // namespace zyr::dashboard
