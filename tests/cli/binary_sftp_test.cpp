// The real binary pushing over SFTP to a real sshd: a run ended by a signal
// while a window of pieces awaits the server's replies.

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "core/protocols/sftp.hpp"
#include "peers/peer_process.hpp"
#include "peers/sshd_fixture.hpp"
#include "running_agent.hpp"
#include "support/conditions.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using zyr::testing::SshdServer;
using zyr::testing::wait_until;

// One connection relayed between a client and 127.0.0.1:target. hold() stops the server's replies short of
// the client (they are read and dropped), while everything the client sends still reaches the server; the
// client's end of input is passed on once all of it was sent, so that the server serves it all.
class ReplyHoldingRelay final {
 public:
  explicit ReplyHoldingRelay(std::uint16_t target) : target_(target) {
    auto listener = zyr::testing::listen_on_loopback();
    if (!listener) throw std::runtime_error(listener.error());
    listener_ = listener->fd;
    port_ = listener->port;
    accepting_ = std::thread([this] { relay(); });
  }
  ~ReplyHoldingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    for (const int fd : {listener_, client_.load(), server_.load()}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::uint16_t port() const { return port_; }
  void hold() { held_ = true; }

 private:
  void relay() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = zyr::testing::connect_to_loopback(target_);
    if (server < 0) {
      ::close(client);
      return;
    }
    client_ = client;
    server_ = server;
    std::thread replies([this, client, server] { pump(server, client, [this] { return !held_; }); });
    pump(client, server, [] { return true; });
    replies.join();
  }

  // Copies `from` to `to` until the end of `from`, passing on only what
  // `forward` allows, then passes the end on.
  static void pump(int from, int to, const std::function<bool()>& forward) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (!forward()) continue;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::send(to, buffer + done, static_cast<std::size_t>(got - done), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += put;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<int> server_{-1};
  std::atomic<bool> held_{false};
  std::thread accepting_;
};

std::size_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The agent's window: bytes that may await replies at once.
const std::size_t kWindowBytes = core::protocols::SftpTuning{}.write_window_bytes;

// The bytes of the first `count` of `writes`, or of all of them.
std::uint64_t bytes_of(const std::vector<zyr::testing::SftpWrite>& writes,
                       std::size_t count = static_cast<std::size_t>(-1)) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < std::min(count, writes.size()); ++i) bytes += writes[i].length;
  return bytes;
}

TEST(SftpRunNow, ASignalDuringAFullWindowEndsTheRunAndSendsNothingMore) {
  auto started = SshdServer::start({.log_sftp_requests = true});
  if (!started && ::geteuid() != 0) GTEST_SKIP() << "sshd could not start without root: " << started.error();
  ASSERT_TRUE(started.has_value()) << started.error();
  SshdServer& server = **started;
  ReplyHoldingRelay relay(server.port());

  AgentBinary agent;
  testing::write_agent_config(agent);
  const fs::path known_hosts = agent.temp() / "known_hosts";
  zyr::testing::write_file(known_hosts, fmt::format("[127.0.0.1]:{} {}\n", relay.port(), server.host_key()));
  agent.set_env("ZYR_KNOWN_HOSTS=" + known_hosts.string());
  const fs::path source = agent.temp() / "big.bin";
  zyr::testing::write_file(source, std::string(std::size_t{64} << 20, 'z'));
  const std::string destination = "aborted.bin";
  auto run = agent.run({"jobs", "create", "-s", source.string(), "-d", destination, "-p", "sftp",
                        "--schedule", "oneshot", "--max-retries", "0", "--retry-backoff-ms", "0"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::string id;
  {
    auto db = testing::open_agent_db(agent);
    const auto ids = testing::query_rows(db, "SELECT id FROM jobs");
    ASSERT_EQ(ids.size(), 1u);
    id = ids[0][0];
    testing::exec_sql(db, fmt::format("UPDATE jobs SET host = '127.0.0.1', port = {}, username = '{}', "
                                      "private_key_path = '{}'",
                                      relay.port(), server.user(), server.key_path().string()));
  }

  testing::RunningAgent running({"jobs", "run-now", "--id", id}, agent.env(), agent.temp().path());
  // Once the server writes the file, its replies stop reaching the agent,
  // which fills its window and waits; the server still serves what arrives.
  ASSERT_TRUE(wait_until([&] { return !server.sftp_writes(destination).empty(); })) << running.err();
  relay.hold();
  const std::string at_hold = server.sftp_log();
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
  };
  // Every reply the agent can have seen was sent before the hold.
  const std::size_t replies_before_hold = count(at_hold, "sent status");
  const std::size_t writes_at_hold = server.sftp_writes(destination).size();
  ASSERT_TRUE(wait_until([&] { return server.sftp_writes(destination).size() > writes_at_hold; }))
      << running.err();
  running.send_signal(SIGTERM);
  const auto status = running.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the agent did not end after SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM) << running.err();
  EXPECT_EQ(running.err(),
            "Job failed: Interrupted by SIGTERM\nError: \"Job execution failed: Interrupted by SIGTERM\"\n");

  // The server serves everything the agent sent, up to the end of the
  // connection: no more bytes than the writes whose replies it saw and a
  // window allow, and no request to close the file.
  ASSERT_TRUE(wait_until([&] { return server.idle(); })) << server.sftp_log();
  const std::string served = server.sftp_log();
  // ("forced close" is the server's own, at the end of the connection.)
  EXPECT_EQ(served.find("\nclose \""), std::string::npos) << served;
  EXPECT_LE(bytes_of(server.sftp_writes(destination)),
            bytes_of(server.sftp_writes(destination), replies_before_hold) + kWindowBytes);
  EXPECT_LT(size_or_zero(server.remote_folder() / destination), std::size_t{64} << 20);
}

}  // namespace
}  // namespace zyr::cli
