// The agent receiver inside the real `start`: it listens on the configured
// port whether or not the agent is registered, and a port it cannot have
// leaves the agent running without it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_receiver/receiver_test_support.hpp"
#include "log_assertions.hpp"
#include "running_agent.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

sockaddr_in loopback(std::uint16_t port, bool any = false) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  return address;
}

// Connects from `source` (another host on loopback when it is not
// 127.0.0.1), sends one first frame and returns the reply frame's payload.
std::optional<std::string> ask(std::uint16_t port, const std::string& payload,
                               in_addr_t source = agent_receiver::testing::loopback_host(1)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  std::string reply;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::string request(8, '\0');
    for (std::size_t i = 0; i < 8; ++i)
      request[7 - i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    request += payload;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1) break;
        std::array<char, 256> buffer{};
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        reply.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (reply.size() < 8) return std::nullopt;
  return reply.substr(8);
}

// A socket of the test on a port the system chose (bound on every interface,
// as the receiver binds), so that no other program can have that port.
class HeldPort final {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0, true);
    socklen_t size = sizeof address;
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool bound() const { return bound_; }
  bool listen() const { return ::listen(fd_, 1) == 0; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

class ReceiverStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = agent_environment(temp_ / "home");
    env_.push_back("NO_COLOR=1");
  }

  // An agent that runs unregistered (an empty stored key), so no dashboard is asked.
  std::unique_ptr<RunningAgent> start_agent(const std::string& extra) const {
    const fs::path config = temp_ / "home" / ".config" / "zyr-agent" / "config.toml";
    fs::create_directories(config.parent_path());
    zyr::testing::write_file(config,
                             "dashboard_url = \"http://127.0.0.1:9\"\napi_key = \"zyrpk_0123456789abcdef\"\n"
                             "app_version = \"0.6.1\"\nagent_id = \"a0\"\nagent_key = \"\"\n" +
                                 extra);
    // Every caller's `extra` holds receiver_port = 0 or receiver_enabled = false.
    auto agent = std::make_unique<RunningAgent>(std::vector<std::string>{"start"}, env_, temp_.path());
    EXPECT_TRUE(agent->wait_for_out("ZYR Agent started (unregistered). Press Ctrl+C to stop.\n"))
        << agent->out();
    return agent;
  }

  zyr::testing::TempDir temp_;
  std::vector<std::string> env_;
};

// Port 0: the system chooses the port, which the test reads from /proc.
TEST_F(ReceiverStartTest, AnUnregisteredAgentListensAndAnswersAPush) {
  auto agent = start_agent("receiver_port = 0\n");
  const auto port = agent->wait_for_listening_port();
  ASSERT_TRUE(port) << agent->out();
  EXPECT_EQ(ask(*port, R"({"execution_id":"e1","token":"t"})"), "AUTH_FAILED: Token not found: e1");
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  const std::string out = agent->out();
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent_cli: Agent receiver started on port 0\n"));
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent::agent_receiver: Starting agent receiver on 0.0.0.0:0\n"));
  EXPECT_THAT(out, HasSubstr(" WARN zyr_agent::agent_receiver: Auth failed for e1: Token not found: e1\n"));
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
}

TEST_F(ReceiverStartTest, ABusyPortIsWarnedAboutAndTheAgentRunsOn) {
  const HeldPort holder;
  ASSERT_TRUE(holder.bound() && holder.listen()) << std::strerror(errno);
  auto agent = start_agent("receiver_port = " + holder.text() + "\n");
  const std::string warning = " WARN zyr_agent_cli: Agent receiver failed to bind on port " + holder.text() +
                              ": Address already in use (os error 98)\n";
  EXPECT_TRUE(agent->wait_for_out(warning)) << agent->out();
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  EXPECT_THAT(agent->out(),
              HasSubstr(" INFO zyr_agent_cli: Agent receiver started on port " + holder.text() + "\n"));
  EXPECT_THAT(agent->out(), ::testing::EndsWith("Agent stopped.\n"));
}

// The configured port is held by the test (bound, not listening): a receiver
// that tried to bind it would say it failed.
TEST_F(ReceiverStartTest, ADisabledReceiverStillLogsItsStartLine) {
  const HeldPort held;
  ASSERT_TRUE(held.bound()) << std::strerror(errno);
  auto agent = start_agent("receiver_port = " + held.text() + "\nreceiver_enabled = false\n");
  EXPECT_TRUE(agent->wait_for_out("Agent receiver not started (disabled)")) << agent->out();
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  const std::string out = agent->out();
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent::agent_receiver: Agent receiver is disabled\n"));
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent_cli: Agent receiver not started (disabled)\n"));
  EXPECT_THAT(out, HasSubstr(" INFO zyr_agent_cli: Agent receiver started on port " + held.text() + "\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Starting agent receiver")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("failed to bind")));
}

// A peer that connected and sent nothing holds a blocking job of the receiver
// when the agent is stopped: the agent gives up on it before its last line,
// and nothing follows that line.
TEST_F(ReceiverStartTest, AConnectionStillOpenAtShutdownEndsBeforeTheLastLine) {
  auto agent = start_agent("receiver_port = 0\n");
  const auto port = agent->wait_for_listening_port();
  ASSERT_TRUE(port) << agent->out();
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(*port);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(agent->wait_for_out("Receiver connection from 127.0.0.1:")) << agent->out();
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  ::close(peer);
  const std::string out = agent->out();
  EXPECT_TRUE(contains_in_order(
      out, {"zyr_agent_cli: Removed PID file ",
            " WARN zyr_agent_cli: Work still running at exit is abandoned\n", "Agent stopped.\n"}));
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
}

// The agent's own numbers: one address holding far more silent connections
// than its share, more addresses holding one each than the budget has room
// for, all reopening what the agent closes, and a guesser of tokens on
// another host; the honest peer is answered at its first try, and the
// guesser's tries cost a few lines, not one per try.
TEST_F(ReceiverStartTest, SilentPeersAndWrongTokensKeepNoPushOut) {
  using agent_receiver::testing::loopback_host;
  using agent_receiver::testing::SilentHolders;
  auto agent = start_agent("receiver_port = 0\n");
  const auto port = agent->wait_for_listening_port();
  ASSERT_TRUE(port) << agent->out();
  const SilentHolders one_address(*port, {loopback_host(2)}, 80);
  std::vector<in_addr_t> many;
  for (int host = 10; host < 90; ++host) many.push_back(loopback_host(host));
  const SilentHolders many_addresses(*port, many, 1);
  ASSERT_TRUE(agent->wait_for_out("closed to make room: 64 connections await authentication"))
      << agent->out();
  ASSERT_TRUE(agent->wait_for_out("closed: 8 connections from its address await authentication"));

  for (int n = 0; n < 200; ++n)
    static_cast<void>(ask(*port, R"({"execution_id":"guess","token":"t"})", loopback_host(3)));
  EXPECT_TRUE(
      agent->wait_for_out(" WARN zyr_agent::agent_receiver: Connections from 127.0.0.3 refused for 10 s: 5 "
                          "failed authentications\n"));
  for (const std::string id : {"e1", "e2", "e3"}) {
    EXPECT_EQ(ask(*port, R"({"execution_id":")" + id + R"(","token":"t"})"),
              "AUTH_FAILED: Token not found: " + id);
  }
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  const std::string out = agent->out();
  std::size_t guesser_lines = 0;
  for (const std::string mark : {"127.0.0.3:", "from 127.0.0.3 refused"}) {
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
      ++guesser_lines;
  }
  EXPECT_LT(guesser_lines, 30u) << out;
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
}

}  // namespace
}  // namespace zyr::cli::testing
