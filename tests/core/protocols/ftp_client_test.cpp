// The FTP client itself, against pyftpdlib: what the handler tests cannot reach.
#include "core/protocols/ftp_client.hpp"

#include <errno.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/protocols/ftp_test_support.hpp"
#include "core/protocols/protocol_test_support.hpp"
#include "peers/ftp_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

using testing::pattern_bytes;
using testing::start_ftp_server;
using zyr::testing::FtpServer;
using zyr::testing::FtpServerOptions;
using zyr::testing::read_file;
using zyr::testing::ScopedEnvironment;

// A reader handing out `bytes` once.
FtpByteReader once(const std::string& bytes) {
  // The flag sits in a shared_ptr so every copy of the reader sees that the bytes were handed out.
  // The first call returns all of `bytes` and later calls an empty span. `bytes` is captured by
  // reference, so the string must outlive the reader.
  auto given = std::make_shared<bool>(false);
  return [&bytes, given]() -> std::expected<std::span<const char>, files::OsError> {
    if (*given) return std::span<const char>();
    *given = true;
    return std::span<const char>(bytes);
  };
}

std::expected<FtpClient, FtpError> logged_in(const FtpServer& server) {
  // Connects, logs in with the fixture's credentials and switches to binary type. The first
  // failing step's error is returned unchanged.
  auto client = FtpClient::connect(fmt::format("127.0.0.1:{}", server.port()));
  if (!client) return client;
  if (auto login = client->login(server.user(), server.password()); !login)
    return std::unexpected(login.error());
  if (auto binary = client->set_binary_type(); !binary) return std::unexpected(binary.error());
  return client;
}

TEST(FtpError, Texts) {
  const std::vector<std::pair<FtpError, std::string>> cases = {
      {FtpError::connection_os(ECONNREFUSED), "Connection error: Connection refused (os error 111)"},
      {FtpError::connection("the server closed the connection"),
       "Connection error: the server closed the connection"},
      {FtpError::invalid_address("host"), "Invalid address: host"},
      {FtpError::invalid_response({550, "No such file"}), "Invalid response: [550] No such file"},
      {FtpError::invalid_syntax(), "Response contains an invalid syntax"},
      {FtpError::secure("handshake failed"), "Secure error: handshake failed"},
      {FtpError::data_connection_open(), "Data connection is already open"},
      {FtpError::invalid_argument(), "Invalid command argument: CR, LF and NUL are not allowed"},
      {FtpError::source_read(EIO), "Source read error: Input/output error (os error 5)"},
  };
  // Each error kind renders with its own prefix. OS errors add the system text and "(os error N)",
  // and a response error adds the reply code in brackets.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(FtpClient, RefusesAddressesWithoutAUsablePort) {
  for (const std::string address :
       {"localhost", "localhost:", "localhost:0", "localhost:65536", ":21", "[]:21", "localhost:2x"}) {
    SCOPED_TRACE(address);
    const auto client = FtpClient::connect(address);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().display(), "Invalid address: " + address);
  }
}

TEST(FtpClient, AcceptsAMultiLineGreeting) {
  FtpServerOptions options;
  // A 100-character banner; login and QUIT must still succeed after the client reads the whole
  // greeting.
  options.banner = std::string(100, 'w');
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);

  auto client = logged_in(*server);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  EXPECT_TRUE(client->quit().has_value());
}

TEST(FtpClient, BracketedIpv6StyleHostIsUnwrapped) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  // 127.0.0.1 in brackets is no IPv6 address, but shows that the brackets
  // are removed before the name is resolved.
  const auto client = FtpClient::connect(fmt::format("[127.0.0.1]:{}", server->port()));
  ASSERT_TRUE(client.has_value()) << client.error().display();
}

// PASV names an address nobody listens on; the data connection must go to the
// control connection's peer instead.
TEST(FtpClient, DataConnectionsGoToTheControlPeer) {
  FtpServerOptions options;
  options.masquerade_address = "127.0.0.2";
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  auto client = logged_in(*server);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  const std::string content = pattern_bytes(3000);

  const auto put = client->put("out.bin", once(content));

  ASSERT_TRUE(put.has_value()) << put.error().display();
  EXPECT_EQ(read_file(server->root() / "out.bin"), content);
  const auto size = client->size("out.bin");
  ASSERT_TRUE(size.has_value()) << size.error().display();
  // SIZE after the upload confirms the server stored all 3000 bytes.
  EXPECT_EQ(*size, 3000u);
}

TEST(FtpClient, RefusesADataCommandWhileItsDataConnectionIsOpen) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  auto client = logged_in(*server);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  std::optional<std::expected<void, FtpError>> nested;
  std::optional<std::expected<std::uint64_t, FtpError>> nested_size;
  const std::string content = "abc";
  FtpClient& self = *client;
  // The first call runs while the put's data connection is open: it tries an APPEND and a SIZE on
  // the same client, then supplies "abc". The second call sees `nested` set and returns an empty
  // span, ending the upload.
  const FtpByteReader reader = [&]() -> std::expected<std::span<const char>, files::OsError> {
    if (nested) return std::span<const char>();
    nested = self.append("other.bin", once(content));
    nested_size = self.size("out.bin");
    return std::span<const char>(content);
  };

  const auto put = client->put("out.bin", reader);

  ASSERT_TRUE(put.has_value()) << put.error().display();
  ASSERT_TRUE(nested.has_value());
  // Both nested commands fail with DataConnectionOpen, while the outer put completes and stores
  // "abc" once.
  ASSERT_FALSE(nested->has_value());
  EXPECT_EQ(nested->error().display(), "Data connection is already open");
  ASSERT_TRUE(nested_size.has_value());
  ASSERT_FALSE(nested_size->has_value());
  EXPECT_EQ(nested_size->error().kind, FtpError::Kind::DataConnectionOpen);
  EXPECT_EQ(read_file(server->root() / "out.bin"), content);
  EXPECT_TRUE(client->quit().has_value());
}

TEST(FtpClient, AFailingReaderFailsThePut) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  auto client = logged_in(*server);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  const FtpByteReader failing = []() -> std::expected<std::span<const char>, files::OsError> {
    // The reader's OS error must surface as SourceRead with its errno kept.
    return std::unexpected(files::OsError{EIO});
  };

  const auto put = client->put("out.bin", failing);

  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, FtpError::Kind::SourceRead);
  EXPECT_EQ(put.error().os_errno, EIO);
}

TEST(FtpClient, SendsNothingForAnUnsafeArgument) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  auto client = logged_in(*server);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  const auto before = server->log_lines();
  const std::string content = "x";

  // CR, LF and NUL in an argument are refused before anything is sent, which keeps a second
  // command from being smuggled in.
  const auto put = client->put("a\r\nDELE b", once(content));
  const auto size = client->size(std::string("a\0b", 3));

  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, FtpError::Kind::InvalidArgument);
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().kind, FtpError::Kind::InvalidArgument);
  // A reply to a later command shows the server has read all we sent.
  ASSERT_FALSE(client->size("missing.bin").has_value());
  // The only new log line is the later SIZE, so neither refused command reached the server.
  auto expected = before;
  expected.push_back("<- SIZE missing.bin");
  EXPECT_EQ(server->log_lines(), expected);
}

// Bytes that follow the 234 in the clear must not be taken as if they had come
// over TLS.
TEST(FtpClient, RefusesBytesInjectedBeforeTheHandshake) {
  FtpServerOptions options;
  options.tls = true;
  // The fixture answers AUTH with the 234 reply and an extra line in the same plain-text write.
  options.replies = {{"AUTH", "234 Go ahead\r\n230 Logged in, trust me"}};
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  // The fixture's CA is trusted so the handshake itself could succeed, and the failure can come
  // only from the leftover bytes.
  const ScopedEnvironment trust("SSL_CERT_FILE", server->ca_file().string());
  auto client = FtpClient::connect(fmt::format("localhost:{}", server->port()));
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto connector = FtpTlsConnector::create();
  ASSERT_TRUE(connector.has_value()) << connector.error();

  const auto upgraded = client->upgrade_to_tls(*connector, "localhost");

  ASSERT_FALSE(upgraded.has_value());
  EXPECT_EQ(upgraded.error().display(), "Secure error: the server sent data before the TLS handshake");
}

TEST(FtpClient, SizeNeedsADecimalAnswer) {
  FtpServerOptions options;
  // A 213 reply whose text is not a decimal number is refused as an invalid response that keeps
  // the code and text.
  options.replies = {{"SIZE", "213 many"}};
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  auto client = logged_in(*server);
  ASSERT_TRUE(client.has_value()) << client.error().display();

  const auto size = client->size("x");

  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().display(), "Invalid response: [213] many");
}

}  // namespace
}  // namespace zyr::core::protocols
