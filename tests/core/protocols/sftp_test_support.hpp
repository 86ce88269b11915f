#pragma once
// What the SFTP handler's tests share: one real sshd per suite, handler
// records pointing at it, and the calls of the handler as a test makes them.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libssh2.h>

#include "core/protocols/sftp.hpp"
#include "core/throttle.hpp"
#include "peers/peer_process.hpp"
#include "peers/sshd_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core::protocols::testing {

namespace fs = std::filesystem;
namespace peers = zyr::testing;
using peers::SshdServer;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// OpenSSH 8.8 and later accept RSA keys only with rsa-sha2 signatures, which
// libssh2 makes from 1.11 on (the build's fallback, 1.10, cannot).
constexpr bool kLibraryHasRsaSha2 = LIBSSH2_VERSION_NUM >= 0x010b00;

inline std::string pattern(std::size_t size, char salt = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 8192 + salt) & 0xff);
  return bytes;
}

inline std::string display(const TransferResult& result) {
  return result ? std::string("success") : result.error().display();
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A key login to 127.0.0.1:`port` checked against `known_hosts`.
inline SftpConfig loopback_key_record(std::uint16_t port, const std::string& user, const fs::path& key,
                                      const fs::path& known_hosts) {
  SftpConfig record;
  record.host = "127.0.0.1";
  record.username = user;
  record.private_key_path = key.string();
  record.port = port;
  record.known_hosts_path = known_hosts.string();
  // Bounds far above any healthy step, so that a broken test fails instead
  // of hanging.
  record.tuning.connect_timeout = std::chrono::seconds(10);
  record.tuning.operation_timeout = std::chrono::seconds(30);
  return record;
}

// One sshd per suite; tests that break their server start their own.
class SftpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = SshdServer::start({.rsa_user_key = true});
    if (started) {
      server_ = std::move(*started);
    } else {
      start_error_ = started.error();
    }
  }
  static void TearDownTestSuite() {
    server_.reset();
    start_error_.reset();
  }

  void SetUp() override {
    if (server_ == nullptr) {
      // CI runs as root, where the server must start; elsewhere it may lack
      // the rights sshd needs.
      if (::geteuid() != 0) GTEST_SKIP() << "sshd could not start without root: " << *start_error_;
      FAIL() << *start_error_;
    }
    known_hosts_ = local_ / "known_hosts";
    write_known_hosts(server().known_hosts_line() + "\n");
  }

  static SshdServer& server() { return *server_; }

  void write_known_hosts(const std::string& content) const { peers::write_file(known_hosts_, content); }

  SftpConfig key_record(const SshdServer& target) const {
    return loopback_key_record(target.port(), target.user(), target.key_path(), known_hosts_);
  }
  SftpConfig key_record() const { return key_record(server()); }

  // A record pointing at a port where nothing listens: any connection fails.
  SftpConfig unreachable_record() const {
    SftpConfig record = key_record();
    record.port = peers::closed_port();
    return record;
  }

  // A relative remote path (see SshdServer::remote_folder) that names nothing
  // locally.
  std::string remote_name(const std::string& name) const {
    EXPECT_FALSE(fs::exists(name)) << name << " exists in the working folder; the pull tests need it absent";
    return name;
  }

  std::string local_file(const std::string& name, const std::string& content) const {
    peers::write_file(local_ / name, content);
    return (local_ / name).string();
  }

  TransferResult push(const SftpConfig& record, const std::string& source, const std::string& destination,
                      Progress* progress = nullptr, Throttle* throttle = nullptr) {
    auto handler = std::make_unique<SftpHandler>(record);
    return runtime_.block_on(handler->transfer(source, destination, recorder(progress), throttle));
  }

  TransferResult resume(const SftpConfig& record, const std::string& source, const std::string& destination,
                        std::uint64_t offset, Progress* progress = nullptr) {
    auto handler = std::make_unique<SftpHandler>(record);
    return runtime_.block_on(
        handler->resume_transfer(source, destination, recorder(progress), nullptr, offset));
  }

  std::expected<std::uint64_t, TransferError> size_of(const SftpConfig& record, const std::string& path) {
    auto handler = std::make_unique<SftpHandler>(record);
    return runtime_.block_on(handler->get_file_size(path));
  }

  static ProgressCallback recorder(Progress* progress) {
    if (progress == nullptr) return {};
    return [progress](std::uint64_t done, std::uint64_t total) { progress->emplace_back(done, total); };
  }

  static inline std::unique_ptr<SshdServer> server_;
  static inline std::optional<std::string> start_error_;

  peers::TempDir local_;
  fs::path known_hosts_;
  runtime::Runtime runtime_{2};
};

class SftpThrottleTest : public SftpTest {
 protected:
  SftpConfig throttled_record() {
    SftpConfig record = key_record();
    record.tuning.throttle_clock = clock_;
    return record;
  }
  std::shared_ptr<zyr::testing::FakeClock> clock_ = zyr::testing::FakeClock::make();
};

// --- a server that goes away --------------------------------------------

// Each test breaks a server of its own; the throttle's first wait is the
// moment the server goes, which falls between two pieces of the transfer.
class SftpBrokenServerTest : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto started = SshdServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    doomed_ = std::move(*started);
    write_known_hosts(doomed_->known_hosts_line() + "\n");
  }

  // `broken_` tells afterwards whether the transfer got as far as the break.
  SftpConfig record_breaking_on_first_wait(void (SshdServer::*breaker)()) {
    SftpConfig record = key_record(*doomed_);
    SshdServer* server = doomed_.get();
    broken_ = std::make_shared<bool>(false);
    const auto clock = zyr::testing::FakeClock::make();
    clock->on_sleep([server, breaker, broken = broken_](std::size_t) {
      if (!*broken) (server->*breaker)();
      *broken = true;
    });
    record.tuning.throttle_clock = clock;
    return record;
  }

  std::unique_ptr<SshdServer> doomed_;
  std::shared_ptr<bool> broken_;
};

}  // namespace zyr::core::protocols::testing
