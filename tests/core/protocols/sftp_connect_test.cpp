// The SFTP handler's connection: authentication, the choice of host-key
// algorithm, refused and wrong peers, and the operations that need no
// transfer (size, checksum). The host-key check is in sftp_known_hosts_test.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh2.h>

#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

// --- authentication -----------------------------------------------------

enum class Key { None, Plain, WithPassphrase, Unauthorised, Missing };
// Both secrets land in the one record.password field. Password and WrongPassword serve as a login
// password when no key is set. Passphrase, and WrongPassword when a passphrase key is set, serve
// as the key's passphrase.
enum class Secret { None, Password, WrongPassword, Passphrase };

// One login attempt. expected_prefix is only checked with starts_with, so failure rows that end at
// "[" leave the bracketed code and the text after it unchecked.
struct AuthCase {
  const char* name;
  Key key;
  Secret secret;
  std::string expected_prefix;  // "success" for a login that works
  // Set on rows whose result depends on the server taking password logins; those rows are passed
  // over when server().password_login() is false.
  bool needs_password_login;
};

// Each row starts from key_record(), overrides only the key path and the password, and pushes the
// same source to its own target name.
TEST_F(SftpTest, EachAuthenticationChoiceAndItsFailure) {
  const std::vector<AuthCase> cases = {
      {"key", Key::Plain, Secret::None, "success", false},
      {"key with its passphrase", Key::WithPassphrase, Secret::Passphrase, "success", false},
      {"key with a wrong passphrase", Key::WithPassphrase, Secret::WrongPassword,
       "Transfer failed: Public key authentication failed: [", false},
      {"key needing a passphrase, none given", Key::WithPassphrase, Secret::None,
       "Transfer failed: Public key authentication failed: [", false},
      // The password would log in, but a refused key is never followed by it.
      {"unauthorised key and the right password", Key::Unauthorised, Secret::Password,
       "Transfer failed: Public key authentication failed: [-18] ", true},
      {"missing key file", Key::Missing, Secret::None, "Transfer failed: Public key authentication failed: [",
       false},
      {"password", Key::None, Secret::Password, "success", true},
      {"wrong password", Key::None, Secret::WrongPassword,
       "Transfer failed: Password authentication failed: [-18] ", false},
      {"nothing", Key::None, Secret::None, "Transfer failed: No authentication method provided", false},
  };
  const std::string source = local_file("auth.txt", "authenticated");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A printed skip and continue, rather than GTEST_SKIP, which would return from the test and
    // drop every row after this one.
    if (c.needs_password_login && !server().password_login()) {
      std::cout << "[ SKIPPED  ] " << c.name
                << ": password logins need the test account that only root can make\n";
      continue;
    }
    SftpConfig record = key_record();
    switch (c.key) {
      case Key::None:
        // With no key path, only the password, if any, is left to try; with neither, the "No
        // authentication method provided" row is reached.
        record.private_key_path.reset();
        break;
      case Key::Plain:
        record.private_key_path = server().key_path().string();
        break;
      case Key::WithPassphrase:
        record.private_key_path = server().passphrase_key_path().string();
        break;
      case Key::Unauthorised:
        record.private_key_path = server().unauthorised_key_path().string();
        break;
      case Key::Missing:
        // A path under local_ that no row creates.
        record.private_key_path = (local_ / "no-such-key").string();
        break;
    }
    switch (c.secret) {
      case Secret::None:
        record.password.reset();
        break;
      case Secret::Password:
        record.password = server().password();
        break;
      case Secret::WrongPassword:
        record.password = "not the password";
        break;
      case Secret::Passphrase:
        record.password = server().passphrase();
        break;
    }
    // The row's index names the target, e.g. the third row writes auth-2.txt, so a file left by
    // one row cannot satisfy another row's existence check.
    const std::string target = fmt::format("auth-{}.txt", static_cast<int>(&c - cases.data()));
    const std::string message = display(push(record, source, target));
    EXPECT_TRUE(starts_with(message, c.expected_prefix)) << message;
    // Checked both ways: a successful row must leave the file, and a failed one must not.
    EXPECT_EQ(fs::exists(server().remote_folder() / target), c.expected_prefix == "success");
  }
}

// A server with two host keys: the client must offer first the algorithm whose
// key the known-hosts file holds, or the server may present the other one.
class SftpTwoHostKeysTest : public SftpTest {
 protected:
  // Returns early when the base setup skipped or failed, so no second server is started in that
  // case.
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto started = SshdServer::start({.ecdsa_host_key = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    // The second server, which has an ECDSA host key as well as the usual one, lives as long as
    // the fixture.
    two_keys_ = std::move(*started);
  }
  std::unique_ptr<SshdServer> two_keys_;
};

TEST_F(SftpTwoHostKeysTest, TheAlgorithmOfTheKnownKeyIsPreferred) {
  const std::string source = local_file("two-keys.txt", "two keys");
  // Each pass rewrites known_hosts with only that type's line, so the push succeeds only if the
  // client negotiated that type's algorithm.
  for (const std::string type : {"ssh-ed25519", "ecdsa-sha2-nistp256"}) {
    SCOPED_TRACE(type);
    write_known_hosts(two_keys_->known_hosts_line(type) + "\n");
    EXPECT_EQ(display(push(key_record(*two_keys_), source, "two-keys.txt")), "success");
  }
}

// --- RSA keys -----------------------------------------------------------

TEST_F(SftpTest, RsaUserKeysLogIn) {
  // Every row here needs rsa-sha2, so the whole test is skipped on a library without it.
  if (!kLibraryHasRsaSha2) GTEST_SKIP() << "this build's libssh2 " << LIBSSH2_VERSION << " has no rsa-sha2";
  struct Case {
    const char* name;
    fs::path key;
    const char* format;  // ssh-keygen -m for a converted copy, nullptr to keep OpenSSH's own
    std::optional<std::string> passphrase;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"OpenSSH format", server().rsa_key_path(), nullptr, std::nullopt, "success"},
      {"with its passphrase", server().rsa_passphrase_key_path(), nullptr, server().passphrase(), "success"},
      {"PEM format", server().rsa_key_path(), "PEM", std::nullopt, "success"},
      {"PKCS#8 format", server().rsa_key_path(), "PKCS8", std::nullopt, "success"},
      {"a wrong passphrase", server().rsa_passphrase_key_path(), nullptr, "not the passphrase",
       "Transfer failed: Public key authentication failed: ["},
  };
  const std::string source = local_file("rsa.txt", "rsa");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row works on its own copy, key-0, key-1 and so on. The PEM and PKCS#8 rows convert that
    // copy in place and leave the server's key file untouched for later rows. A fresh name also
    // keeps copy_file from meeting an existing file.
    const fs::path key = local_ / fmt::format("key-{}", static_cast<int>(&c - cases.data()));
    fs::copy_file(c.key, key);
    if (c.format != nullptr) {
      ASSERT_TRUE(peers::convert_private_key(key, c.format).has_value());
    }
    SftpConfig record = key_record();
    record.private_key_path = key.string();
    // std::nullopt for the unencrypted keys, so no passphrase is sent with them.
    record.password = c.passphrase;
    const std::string target = fmt::format("rsa-{}.txt", static_cast<int>(&c - cases.data()));
    const std::string message = display(push(record, source, target));
    EXPECT_TRUE(starts_with(message, c.expected_prefix)) << message;
    // No row, failing ones included, may report a missing rsa-sha2 signature.
    EXPECT_EQ(message.find("rsa-sha2 signatures"), std::string::npos) << message;
    EXPECT_EQ(fs::exists(server().remote_folder() / target), c.expected_prefix == "success");
  }
}

// --- connection ---------------------------------------------------------

TEST_F(SftpTest, ARefusedConnectionNamesHostAndPort) {
  // The expected text is built from record.port, so it follows whatever port unreachable_record
  // chose.
  const SftpConfig record = unreachable_record();
  EXPECT_EQ(
      display(push(record, local_file("refused.txt", "r"), "refused.txt")),
      fmt::format("Transfer failed: Failed to connect to 127.0.0.1:{}: Connection refused (os error 111)",
                  record.port));
}

// A loopback listener answers the handler's connection with a line that is no SSH banner, then
// closes it.
TEST_F(SftpTest, APeerThatIsNoSshServerFailsTheHandshake) {
  const auto listening = peers::listen_on_loopback();
  ASSERT_TRUE(listening.has_value()) << listening.error();
  const int listener = listening->fd;
  std::thread peer([listener] {
    // Accepts just the one connection that the push makes.
    const int connection = ::accept(listener, nullptr, nullptr);
    static constexpr char kGreeting[] = "220 this is not an SSH server\r\n";
    // sizeof kGreeting - 1 leaves out the terminating NUL. MSG_NOSIGNAL turns a peer that has
    // already gone into an error return rather than a SIGPIPE that would end the test process.
    [[maybe_unused]] const auto sent = ::send(connection, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
    ::close(connection);
  });
  SftpConfig record = key_record();
  record.port = listening->port;
  const std::string message = display(push(record, local_file("nossh.txt", "n"), "nossh.txt"));
  // Joined before the listener is closed, so the accept above cannot run on a closed descriptor.
  peer.join();
  ::close(listener);
  EXPECT_TRUE(starts_with(message, "Transfer failed: SSH handshake failed: [")) << message;
}

// --- size and checksum --------------------------------------------------

TEST_F(SftpTest, FileSizeIsLocalWhenThePathExistsLocally) {
  // The record points nowhere, so success proves the local file was measured without connecting:
  // "12345" is 5 bytes.
  const auto size = size_of(unreachable_record(), local_file("sized.bin", "12345"));
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, 5u);
}

TEST_F(SftpTest, FileSizeAsksTheServerOtherwise) {
  server().put_remote_file("size-remote.bin", pattern(12345));
  const auto size = size_of(key_record(), remote_name("size-remote.bin"));
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, 12345u);

  // A name that was never put on the server must come back as a stat failure, not as a size.
  const auto missing = size_of(key_record(), remote_name("size-missing.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(starts_with(missing.error().display(), "Transfer failed: Failed to stat remote file: [-31] "))
      << missing.error().display();
}

// The handler is built on an unreachable record, so the digest must come from the local file; the
// expected value is the standard SHA-256 of the three bytes "abc".
TEST_F(SftpTest, ChecksumIsTheLocalFilesSha256) {
  const auto handler = std::make_unique<SftpHandler>(unreachable_record());
  EXPECT_EQ(handler->calculate_checksum(local_file("abc.txt", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing local file is reported as source_not_found carrying the same path string.
  EXPECT_EQ(handler->calculate_checksum((local_ / "none").string()),
            std::unexpected(TransferError::source_not_found((local_ / "none").string())));
}

}  // namespace
}  // namespace zyr::core::protocols
