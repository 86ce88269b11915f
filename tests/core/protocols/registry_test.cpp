/*
 * Tests of the two protocol lookups. get_handler maps a bare name to a handler and only builds
 * local ones; other names fail with a TransferFailed error whose text either points to a dedicated
 * factory or says the protocol is unsupported. make_handler takes a name plus a HandlerRequest and
 * builds SFTP, FTP/FTPS, bridge and local handlers from its fields. On failure it returns a plain
 * string that wraps get_handler's display text in a prefix of its own. Successful results are
 * checked by downcasting and reading each handler's config.
 */
#include "core/protocols/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocols/bridge.hpp"
#include "core/protocols/ftp.hpp"
#include "core/protocols/local.hpp"
#include "core/protocols/sftp.hpp"
#include "core/protocols/sftp_known_hosts.hpp"

namespace zyr::core::protocols {
namespace {

// Both spellings yield a handler whose dynamic type is LocalHandler.
TEST(GetHandler, FileAndLocalGiveALocalHandler) {
  for (const char* name : {"file", "local"}) {
    SCOPED_TRACE(name);
    auto handler = get_handler(name);
    ASSERT_TRUE(handler.has_value());
    EXPECT_NE(dynamic_cast<LocalHandler*>(handler->get()), nullptr);
  }
}

// Matching is exact: "LOCAL", padded names and the empty name all fall through to "Unsupported
// protocol:", with the name echoed as given. The five configured kinds name their own
// get_*_handler instead.
TEST(GetHandler, RefusesEveryOtherNameWithItsText) {
  struct Case {
    std::string protocol;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"s3", "Transfer failed: S3 handler requires configuration. Use get_s3_handler() instead."},
      {"gcs", "Transfer failed: GCS handler requires configuration. Use get_gcs_handler() instead."},
      {"azure", "Transfer failed: Azure handler requires configuration. Use get_azure_handler() instead."},
      {"bridge", "Transfer failed: Bridge handler requires configuration. Use get_bridge_handler() instead."},
      {"glacier",
       "Transfer failed: Glacier handler requires configuration. Use get_glacier_handler() instead."},
      {"sftp", "Transfer failed: Unsupported protocol: sftp"},
      {"ftp", "Transfer failed: Unsupported protocol: ftp"},
      {"ftps", "Transfer failed: Unsupported protocol: ftps"},
      {"LOCAL", "Transfer failed: Unsupported protocol: LOCAL"},
      {" local", "Transfer failed: Unsupported protocol:  local"},
      {"local ", "Transfer failed: Unsupported protocol: local "},
      {"", "Transfer failed: Unsupported protocol: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto handler = get_handler(c.protocol);
    ASSERT_FALSE(handler.has_value());
    EXPECT_EQ(handler.error().kind(), TransferError::Kind::TransferFailed);
    EXPECT_EQ(handler.error().display(), c.display);
  }
}

// Paths and credentials are fixed. Host and user are optional, so each test can leave either one
// out.
HandlerRequest remote_request(std::optional<std::string> host, std::optional<std::string> user) {
  HandlerRequest request;
  request.source = "/data/in.csv";
  request.destination = "/data/out.csv";
  request.host = std::move(host);
  request.username = std::move(user);
  request.password = "secret";
  request.private_key_path = "/keys/id_ed25519";
  return request;
}

// A remote name with host or user missing gets a "requires host and username credentials" prefix,
// labelled SFTP or FTP. "ftps" is labelled FTP too. Other names get "Failed to get protocol
// handler:" followed by get_handler's display text.
TEST(MakeHandler, RefusesRemoteProtocolsWithoutCredentialsAndUnknownNames) {
  struct Case {
    std::string protocol;
    HandlerRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sftp", remote_request("h", std::nullopt),
       "SFTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: sftp"},
      {"sftp", remote_request(std::nullopt, "u"),
       "SFTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: sftp"},
      {"ftp", remote_request("h", std::nullopt),
       "FTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: ftp"},
      {"ftps", remote_request(std::nullopt, "u"),
       "FTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: ftps"},
      {"SFTP", remote_request("h", "u"),
       "Failed to get protocol handler: Transfer failed: Unsupported protocol: SFTP"},
      {"", remote_request("h", "u"),
       "Failed to get protocol handler: Transfer failed: Unsupported protocol: "},
      {"s3", remote_request("h", "u"),
       "Failed to get protocol handler: " + get_handler("s3").error().display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // The error is a std::string, so it is compared whole rather than by kind.
    const auto made = make_handler(c.protocol, c.request);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), c.error);
  }
}

TEST(MakeHandler, LocalNamesGiveALocalHandler) {
  for (const char* name : {"local", "file"}) {
    SCOPED_TRACE(name);
    // Local names need no host or user: both are absent here.
    const auto made = make_handler(name, remote_request(std::nullopt, std::nullopt));
    ASSERT_TRUE(made.has_value());
    EXPECT_NE(dynamic_cast<LocalHandler*>(made->get()), nullptr);
  }
}

TEST(MakeHandler, BuildsTheSftpAndFtpConfigsFromTheRequest) {
  {
    const auto made = make_handler("sftp", remote_request("sftp.example", "alice"));
    ASSERT_TRUE(made.has_value());
    const auto* handler = dynamic_cast<SftpHandler*>(made->get());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->config().host, "sftp.example");
    EXPECT_EQ(handler->config().username, "alice");
    EXPECT_EQ(handler->config().password, "secret");
    EXPECT_EQ(handler->config().private_key_path, "/keys/id_ed25519");
    EXPECT_EQ(handler->config().port, 22);
    // With no port given, SFTP uses 22, and the known_hosts path comes from
    // sftp::known_hosts_path().
    EXPECT_EQ(handler->config().known_hosts_path, sftp::known_hosts_path());
  }
  struct FtpCase {
    std::string protocol;
    std::optional<std::uint16_t> port;
    std::uint16_t expected_port;
    bool tls;
  };
  // Both ftp and ftps default to port 21, and only ftps sets use_tls. An explicit 990 is kept as
  // given.
  for (const auto& c : std::vector<FtpCase>{
           {"ftp", std::nullopt, 21, false}, {"ftps", std::nullopt, 21, true}, {"ftps", 990, 990, true}}) {
    SCOPED_TRACE(c.protocol);
    HandlerRequest request = remote_request("ftp.example", "bob");
    request.port = c.port;
    const auto made = make_handler(c.protocol, request);
    ASSERT_TRUE(made.has_value());
    const auto* handler = dynamic_cast<FtpHandler*>(made->get());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->config().host, "ftp.example");
    EXPECT_EQ(handler->config().username, "bob");
    EXPECT_EQ(handler->config().password, "secret");
    EXPECT_EQ(handler->config().port, c.expected_port);
    EXPECT_EQ(handler->config().use_tls, c.tls);
  }
  {
    // Present but empty texts count as present.
    HandlerRequest request = remote_request("", "");
    // Empty host and user still build a handler, and an explicit port replaces the SFTP default of
    // 22.
    request.port = 2222;
    const auto made = make_handler("sftp", request);
    ASSERT_TRUE(made.has_value());
    const auto* handler = dynamic_cast<SftpHandler*>(made->get());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->config().port, 2222);
  }
}

TEST(MakeHandler, BuildsALocalBridgeOfTheRequestsPaths) {
  // The bridge source protocol comes from the request's host, or "local" when there is no host.
  for (const std::optional<std::string>& host :
       {std::optional<std::string>{}, std::optional<std::string>("s3")}) {
    SCOPED_TRACE(host.value_or("no host"));
    const HandlerRequest request = remote_request(host, "carol");
    const auto made = make_handler("bridge", request);
    ASSERT_TRUE(made.has_value());
    const auto* handler = dynamic_cast<BridgeHandler*>(made->get());
    ASSERT_NE(handler, nullptr);
    const BridgeConfig& config = handler->config();
    // The fixed bridge settings are a 65536-byte buffer and verification on.
    EXPECT_EQ(config.buffer_size, std::optional<std::size_t>(65536));
    EXPECT_EQ(config.verify, std::optional<bool>(true));
    EXPECT_EQ(config.source.protocol, host.value_or("local"));
    EXPECT_EQ(config.source.path, request.source);
    EXPECT_EQ(config.source.username, "carol");
    EXPECT_EQ(config.source.password, "secret");
    EXPECT_EQ(config.source.private_key_path, "/keys/id_ed25519");
    // The source takes the user, password and key, but never a host or port, even when a host was
    // given.
    EXPECT_FALSE(config.source.host || config.source.port);
    EXPECT_EQ(config.destination.protocol, "local");
    EXPECT_EQ(config.destination.path, request.destination);
    // The destination is a plain local path and carries no credentials.
    EXPECT_FALSE(config.destination.host || config.destination.username || config.destination.password ||
                 config.destination.private_key_path || config.destination.port);
  }
}

}  // namespace
}  // namespace zyr::core::protocols
