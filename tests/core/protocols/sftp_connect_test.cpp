// The SFTP handler's connection: authentication, host keys, refused and wrong
// peers, and the operations that need no transfer (size, checksum).

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh2.h>

#include "core/protocols/sftp_known_hosts.hpp"
#include "sftp_test_support.hpp"
#include "support/as_user.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

// --- authentication -----------------------------------------------------

enum class Key { None, Plain, WithPassphrase, Unauthorised, Missing };
enum class Secret { None, Password, WrongPassword, Passphrase };

struct AuthCase {
  const char* name;
  Key key;
  Secret secret;
  std::string expected_prefix;  // "success" for a login that works
  bool needs_password_login;
};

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
    if (c.needs_password_login && !server().password_login()) {
      std::cout << "[ SKIPPED  ] " << c.name
                << ": password logins need the test account that only root can make\n";
      continue;
    }
    SftpConfig record = key_record();
    switch (c.key) {
      case Key::None:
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
    const std::string target = fmt::format("auth-{}.txt", static_cast<int>(&c - cases.data()));
    const std::string message = display(push(record, source, target));
    EXPECT_TRUE(starts_with(message, c.expected_prefix)) << message;
    EXPECT_EQ(fs::exists(server().remote_folder() / target), c.expected_prefix == "success");
  }
}

// --- host keys ----------------------------------------------------------

enum class File { Written, Missing, Folder };

struct HostKeyCase {
  const char* name;
  std::string known_hosts;  // what a written file holds
  File file;
  std::string expected;  // "success", or the whole failure text
};

TEST_F(SftpTest, HostKeyOutcomes) {
  const std::string line = server().known_hosts_line();
  const std::string name = fmt::format("[127.0.0.1]:{}", server().port());
  const std::string no_key = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} has no key "
      "for {} "
      "(the server presented its ssh-ed25519 key {})",
      server().port(), known_hosts_.string(), name, server().host_key_fingerprint());
  const std::string other_types = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} holds no "
      "ssh-ed25519 key for {}, only ecdsa-sha2-nistp256 (the server presented its ssh-ed25519 key {})",
      server().port(), known_hosts_.string(), name, server().host_key_fingerprint());
  const std::string different = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} holds a "
      "different "
      "key for {} than the server's ssh-ed25519 key {}",
      server().port(), known_hosts_.string(), name, server().host_key_fingerprint());
  const std::string revoked = fmt::format(
      "Transfer failed: Host key verification failed for 127.0.0.1:{}: the server's ssh-ed25519 key {} is "
      "marked "
      "@revoked in the known-hosts file {}",
      server().port(), server().host_key_fingerprint(), known_hosts_.string());
  const std::vector<HostKeyCase> cases = {
      {"the server's key", line + "\n", File::Written, "success"},
      {"among other hosts", "example.org " + server().other_key() + "\n" + line + "\n", File::Written,
       "success"},
      {"in a list of names", "example.org," + line + "\n", File::Written, "success"},
      {"after lines libssh2 cannot parse",
       "# comment\nnot a known hosts line\n@cert-authority * " + server().other_key() + "\n" + name +
           " ssh-ed25519 !!!\n" + line + "\n",
       File::Written, "success"},
      {"a different key", name + " " + server().other_key() + "\n", File::Written, different},
      {"a different key before the right one", name + " " + server().other_key() + "\n" + line + "\n",
       File::Written, "success"},
      {"another host only",
       "[127.0.0.2]:" + std::to_string(server().port()) + " " + server().host_key() + "\n", File::Written,
       no_key},
      // OpenSSH files a server on another port than 22 only as [host]:port.
      {"the bare host name on a non-standard port", "127.0.0.1 " + server().host_key() + "\n", File::Written,
       no_key},
      // A key of another type is no mismatch: the server's type is not there.
      {"a key of another type only", name + " " + server().other_key("ecdsa-sha2-nistp256") + "\n",
       File::Written, other_types},
      {"an empty file", "", File::Written, no_key},
      {"no file", "", File::Missing, no_key},
      {"a folder at the path", "", File::Folder,
       fmt::format(
           "Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} cannot "
           "be read: Is a directory (os error 21)",
           server().port(), known_hosts_.string())},
      // A revoked key fails whatever host pattern the @revoked line gives.
      {"the server's key revoked", "@revoked * " + server().host_key() + "\n" + line + "\n", File::Written,
       revoked},
      {"revoked for another host only", line + "\n@revoked\texample.org " + server().host_key() + " old\n",
       File::Written, revoked},
      {"another key revoked", "@revoked * " + server().other_key() + "\n" + line + "\n", File::Written,
       "success"},
  };
  const std::string source = local_file("hostkey.txt", "host key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(known_hosts_);
    if (c.file == File::Written) write_known_hosts(c.known_hosts);
    if (c.file == File::Folder) fs::create_directory(known_hosts_);
    const std::string message = display(push(key_record(), source, "hostkey.txt"));
    EXPECT_EQ(message, c.expected);
  }
}

TEST_F(SftpTest, AHashedEntryMatches) {
  write_known_hosts(server().known_hosts_line() + "\n");
  ASSERT_TRUE(peers::hash_known_hosts(known_hosts_).has_value());
  ASSERT_EQ(peers::read_file(known_hosts_).rfind("|1|", 0), 0u) << "the entry was not hashed";
  EXPECT_EQ(display(push(key_record(), local_file("hashed.txt", "h"), "hashed.txt")), "success");
}

TEST(SftpKnownHostsTest, AFileTheUserMayNotReadFailsTheLoad) {
  const peers::TempDir folder;
  const fs::path file = folder.path() / "known_hosts";
  peers::write_file(file, "example.org ssh-ed25519 AAAA\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string expected =
      fmt::format("the known-hosts file {} cannot be read: Permission denied (os error 13)", file.string());
  const auto status = peers::run_as_user(peers::kNobodyUid, peers::kNobodyGid, [&] {
    LIBSSH2_SESSION* session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (session == nullptr) return 2;
    const auto loaded = sftp::KnownHosts::load(session, file.string());
    const bool as_expected = !loaded && loaded.error() == expected;
    if (!as_expected) std::cerr << (loaded ? std::string("loaded") : loaded.error()) << "\n";
    libssh2_session_free(session);
    return as_expected ? 0 : 1;
  });
  if (!status) GTEST_SKIP() << "only root can read as another user";
  EXPECT_EQ(*status, 0);
}

TEST(SftpKnownHostsTest, TheAlgorithmsOfTheHeldKeyTypesComeFirstMostWantedFirst) {
  struct Case {
    const char* name;
    std::vector<std::string_view> held;
    std::vector<std::string_view> supported;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rsa-sha2 before ssh-rsa, whatever the library's order",
       {"ssh-rsa"},
       {"ssh-ed25519", "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"},
       "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519"},
      {"a library without rsa-sha2",
       {"ssh-rsa"},
       {"ecdsa-sha2-nistp256", "ssh-ed25519", "ssh-rsa", "ssh-dss"},
       "ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519,ssh-dss"},
      {"several held types",
       {"ssh-ed25519", "ecdsa-sha2-nistp256"},
       {"ecdsa-sha2-nistp256", "ssh-rsa", "ssh-ed25519"},
       "ssh-ed25519,ecdsa-sha2-nistp256,ssh-rsa"},
      {"nothing held", {}, {"ssh-ed25519"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sftp::hostkey_preference(c.held, c.supported), c.expected);
  }
}

TEST(SftpKnownHostsTest, ServersAreNamedAsOpenSshNamesThem) {
  EXPECT_EQ(sftp::known_hosts_name("files.example", 22), "files.example");
  EXPECT_EQ(sftp::known_hosts_name("files.example", 2222), "[files.example]:2222");
  EXPECT_EQ(sftp::known_hosts_name("10.0.0.1", 0), "[10.0.0.1]:0");
}

TEST(SftpKnownHostsTest, TheFileIsTheVariableOrTheHomeFoldersKnownHosts) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string expected;
  };
  const char* home = ::getenv("HOME");
  const std::optional<std::string> saved_home =
      home != nullptr ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", "/home/agent", 1);
  const std::vector<Case> cases = {
      {"variable", "/etc/zyr/known_hosts", "/etc/zyr/known_hosts"},
      {"empty variable", "", "/home/agent/.ssh/known_hosts"},
      {"no variable", std::nullopt, "/home/agent/.ssh/known_hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) {
      ::setenv(sftp::kKnownHostsVariable, c.variable->c_str(), 1);
    } else {
      ::unsetenv(sftp::kKnownHostsVariable);
    }
    EXPECT_EQ(sftp::known_hosts_path(), c.expected);
  }
  ::unsetenv(sftp::kKnownHostsVariable);
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A server with two host keys: the client must offer first the algorithm whose
// key the known-hosts file holds, or the server may present the other one.
class SftpTwoHostKeysTest : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto started = SshdServer::start({.ecdsa_host_key = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    two_keys_ = std::move(*started);
  }
  std::unique_ptr<SshdServer> two_keys_;
};

TEST_F(SftpTwoHostKeysTest, TheAlgorithmOfTheKnownKeyIsPreferred) {
  const std::string source = local_file("two-keys.txt", "two keys");
  for (const std::string type : {"ssh-ed25519", "ecdsa-sha2-nistp256"}) {
    SCOPED_TRACE(type);
    write_known_hosts(two_keys_->known_hosts_line(type) + "\n");
    EXPECT_EQ(display(push(key_record(*two_keys_), source, "two-keys.txt")), "success");
  }
}

// --- RSA keys -----------------------------------------------------------

// OpenSSH 8.8 and later accept RSA keys only with rsa-sha2 signatures, which
// libssh2 makes from 1.11 on (the build's fallback, 1.10, cannot).
constexpr bool kLibraryHasRsaSha2 = LIBSSH2_VERSION_NUM >= 0x010b00;

TEST_F(SftpTest, RsaUserKeysLogIn) {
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
    const fs::path key = local_ / fmt::format("key-{}", static_cast<int>(&c - cases.data()));
    fs::copy_file(c.key, key);
    if (c.format != nullptr) {
      ASSERT_TRUE(peers::convert_private_key(key, c.format).has_value());
    }
    SftpConfig record = key_record();
    record.private_key_path = key.string();
    record.password = c.passphrase;
    const std::string target = fmt::format("rsa-{}.txt", static_cast<int>(&c - cases.data()));
    const std::string message = display(push(record, source, target));
    EXPECT_TRUE(starts_with(message, c.expected_prefix)) << message;
    EXPECT_EQ(message.find("rsa-sha2 signatures"), std::string::npos) << message;
    EXPECT_EQ(fs::exists(server().remote_folder() / target), c.expected_prefix == "success");
  }
}

// OpenSSH 9 offers only rsa-sha2-512 and rsa-sha2-256 for an RSA host key.
class SftpRsaHostTest : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (!kLibraryHasRsaSha2) GTEST_SKIP() << "this build's libssh2 " << LIBSSH2_VERSION << " has no rsa-sha2";
    auto started = SshdServer::start({.rsa_host_key_only = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    rsa_only_ = std::move(*started);
  }
  std::unique_ptr<SshdServer> rsa_only_;
};

TEST_F(SftpRsaHostTest, AnRsaOnlyServerIsCheckedStrictly) {
  const std::string name = fmt::format("[127.0.0.1]:{}", rsa_only_->port());
  const std::string failed =
      fmt::format("Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} ",
                  rsa_only_->port(), known_hosts_.string());
  const std::string presented = "ssh-rsa key " + rsa_only_->host_key_fingerprint("ssh-rsa");
  const std::vector<HostKeyCase> cases = {
      {"its RSA key", rsa_only_->known_hosts_line("ssh-rsa") + "\n", File::Written, "success"},
      {"its RSA key hashed among others",
       "example.org " + rsa_only_->other_key("ssh-rsa") + "\n" + rsa_only_->known_hosts_line("ssh-rsa") +
           "\n",
       File::Written, "success"},
      {"another RSA key", name + " " + rsa_only_->other_key("ssh-rsa") + "\n", File::Written,
       failed + fmt::format("holds a different key for {} than the server's {}", name, presented)},
      {"an ed25519 key only", name + " " + rsa_only_->other_key() + "\n", File::Written,
       failed + fmt::format("holds no ssh-rsa key for {}, only ssh-ed25519 (the server presented its {})",
                            name, presented)},
      {"keys of two other types",
       name + " " + rsa_only_->other_key("ecdsa-sha2-nistp256") + "\n" + name + " " + rsa_only_->other_key() +
           "\n",
       File::Written,
       failed +
           fmt::format(
               "holds no ssh-rsa key for {}, only ssh-ed25519, ecdsa-sha2-nistp256 (the server presented "
               "its {})",
               name, presented)},
      {"no key", "", File::Written,
       failed + fmt::format("has no key for {} (the server presented its {})", name, presented)},
  };
  const std::string source = local_file("rsa-host.txt", "rsa host");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_known_hosts(c.known_hosts);
    if (std::string_view(c.name).find("hashed") != std::string_view::npos) {
      ASSERT_TRUE(peers::hash_known_hosts(known_hosts_).has_value());
    }
    EXPECT_EQ(display(push(key_record(*rsa_only_), source, "rsa-host.txt")), c.expected);
  }
}

// --- connection ---------------------------------------------------------

TEST_F(SftpTest, ARefusedConnectionNamesHostAndPort) {
  const SftpConfig record = unreachable_record();
  EXPECT_EQ(
      display(push(record, local_file("refused.txt", "r"), "refused.txt")),
      fmt::format("Transfer failed: Failed to connect to 127.0.0.1:{}: Connection refused (os error 111)",
                  record.port));
}

TEST_F(SftpTest, APeerThatIsNoSshServerFailsTheHandshake) {
  const auto listening = peers::listen_on_loopback();
  ASSERT_TRUE(listening.has_value()) << listening.error();
  const int listener = listening->fd;
  std::thread peer([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    static constexpr char kGreeting[] = "220 this is not an SSH server\r\n";
    [[maybe_unused]] const auto sent = ::send(connection, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
    ::close(connection);
  });
  SftpConfig record = key_record();
  record.port = listening->port;
  const std::string message = display(push(record, local_file("nossh.txt", "n"), "nossh.txt"));
  peer.join();
  ::close(listener);
  EXPECT_TRUE(starts_with(message, "Transfer failed: SSH handshake failed: [")) << message;
}

// --- size and checksum --------------------------------------------------

TEST_F(SftpTest, FileSizeIsLocalWhenThePathExistsLocally) {
  const auto size = size_of(unreachable_record(), local_file("sized.bin", "12345"));
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, 5u);
}

TEST_F(SftpTest, FileSizeAsksTheServerOtherwise) {
  server().put_remote_file("size-remote.bin", pattern(12345));
  const auto size = size_of(key_record(), remote_name("size-remote.bin"));
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, 12345u);

  const auto missing = size_of(key_record(), remote_name("size-missing.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(starts_with(missing.error().display(), "Transfer failed: Failed to stat remote file: [-31] "))
      << missing.error().display();
}

TEST_F(SftpTest, ChecksumIsTheLocalFilesSha256) {
  const auto handler = std::make_unique<SftpHandler>(unreachable_record());
  EXPECT_EQ(handler->calculate_checksum(local_file("abc.txt", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(handler->calculate_checksum((local_ / "none").string()),
            std::unexpected(TransferError::source_not_found((local_ / "none").string())));
}

}  // namespace
}  // namespace zyr::core::protocols
