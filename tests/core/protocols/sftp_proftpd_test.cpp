// The SFTP handler against ProFTPD's SFTP module, with its own channel window
// and with the small window and packet size set for old clients: pushes and
// pulls arrive whole, and a write request larger than the server's packet size
// goes out without waiting for a reply that needs it.

#include <poll.h>

#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh2_sftp.h>

#include "core/protocols/sftp_session.hpp"
#include "core/protocols/sftp_write_window.hpp"
#include "peers/proftpd_fixture.hpp"
#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;
using peers::ProftpdServer;

// Neither a multiple of the 8192-byte piece nor of the 30000-byte request.
constexpr std::size_t kFileBytes = 4 * 1024 * 1024 + 12345;

struct Window {
  const char* name;
  bool small;
  // How GoogleTest and so CTest name the case.
  friend void PrintTo(const Window& window, std::ostream* out) { *out << window.name; }
};

class SftpProftpdTest : public ::testing::TestWithParam<Window> {
 protected:
  void SetUp() override {
    // ProFTPD's own ciphers: with no chacha20-poly1305 among them, libssh2
    // takes aes256-gcm, as it does for users of such a server.
    auto started = ProftpdServer::start({.small_window = GetParam().small});
    if (!started) {
      // CI runs as root with install-deps' unpacked ProFTPD, where it must start.
      if (::geteuid() != 0) GTEST_SKIP() << "ProFTPD could not start: " << started.error();
      FAIL() << started.error();
    }
    server_ = std::move(*started);
    peers::write_file(local_ / "known_hosts", server_->known_hosts_line() + "\n");
  }

  SftpConfig record() const {
    return loopback_key_record(server_->port(), server_->user(), server_->key_path(), local_ / "known_hosts");
  }

  TransferResult transfer(const std::string& source, const std::string& destination) {
    const SftpHandler handler(record());
    return runtime_.block_on(handler.transfer(source, destination, {}, nullptr));
  }

  std::unique_ptr<ProftpdServer> server_;
  peers::TempDir local_;
  runtime::Runtime runtime_{2};
};

TEST_P(SftpProftpdTest, PushArrivesWhole) {
  const std::string content = pattern(kFileBytes, 3);
  peers::write_file(local_ / "push.bin", content);
  ASSERT_EQ(display(transfer((local_ / "push.bin").string(), "pushed.bin")), "success") << server_->log();
  EXPECT_TRUE(peers::read_file(server_->remote_folder() / "pushed.bin") == content);
}

TEST_P(SftpProftpdTest, PullArrivesWhole) {
  const std::string content = pattern(kFileBytes, 5);
  server_->put_remote_file("pull.bin", content);
  ASSERT_EQ(display(transfer("pull.bin", (local_ / "pulled.bin").string())), "success") << server_->log();
  EXPECT_TRUE(peers::read_file(local_ / "pulled.bin") == content);
}

// One request of 30000 bytes is eight packets of the small window's 4 KiB:
// after one send() the server has it all and answers, while nothing more is
// sent. Each round waits for the server to say something (its reply, or a
// window adjust first) and takes it.
TEST_P(SftpProftpdTest, OneSendHandsTheServerAWholeRequest) {
  constexpr std::size_t kRequestBytes = 30000;
  constexpr int kRoundsAtMost = 3;
  auto connection = sftp::SftpConnection::open(record());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const std::string name = "one-request.bin";
  sftp::RemoteFile file(libssh2_sftp_open_ex(
      connection->sftp(), name.data(), static_cast<unsigned int>(name.size()),
      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644, LIBSSH2_SFTP_OPENFILE));
  ASSERT_NE(file.get(), nullptr) << connection->take_error();
  const std::string content = pattern(kRequestBytes, 9);
  {
    sftp::WriteWindow window(*connection, file.get(), kRequestBytes, kRequestBytes,
                             record().tuning.operation_timeout);
    window.add(content);
    window.end();
    ASSERT_TRUE(window.send().has_value());
    int rounds = 0;
    while (!window.take_acknowledged()) {
      ASSERT_LT(rounds++, kRoundsAtMost) << "the request went out in pieces, each after a wait";
      pollfd answer{connection->socket(), POLLIN, 0};
      ASSERT_EQ(::poll(&answer, 1, 30'000), 1) << "the server said nothing: it has not got the whole request";
      ASSERT_TRUE(window.send().has_value());
    }
  }
  ASSERT_EQ(file.close(), 0) << connection->take_error();
  EXPECT_TRUE(peers::read_file(server_->remote_folder() / name) == content);
}

INSTANTIATE_TEST_SUITE_P(Windows, SftpProftpdTest,
                         ::testing::Values(Window{"ItsOwnWindow", false}, Window{"SmallWindow", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyr::core::protocols
