// The channel's connection and reconnection loop over real sockets: the fake
// dashboard's WebSocket path (ws:// and wss://) and, for what it cannot show
// or do, a bare TCP server.

#include "ws_client/channel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/conditions.hpp"
#include "support/fifo_writer.hpp"
#include "ws_client/channel_test_support.hpp"
#include "ws_client/raw_server.hpp"

namespace zyr::ws_client::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the text frame the server sends to acknowledge the agent.
std::string ack_text(const std::string& agent_id) {
  return R"({"type":"connection:ack","data":{"agentId":")" + agent_id + R"("}})";
}

// A refusal of the upgrade on the WebSocket path, with the given status. When times is set, the
// answer serves that many requests before the next scripted answer.
FakeAnswer refused_upgrade(int status, std::optional<unsigned> times = std::nullopt) {
  FakeAnswer answer = json_answer("GET", "/api/ws/agent", R"({"error":"no"})", status);
  answer.times = times;
  return answer;
}

// The messages of the "reconnecting in" lines, in order.
std::vector<std::string> pauses(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    // 32 is the length of the prefix, so only the pause text such as 1000ms is kept.
    if (line.starts_with("INFO WS client: reconnecting in ")) found.push_back(line.substr(32));
  }
  return found;
}

// Parameterised on the transport: false runs the fake dashboard over plain ws, and true runs it
// over TLS as wss.
class ConnectionTest : public ChannelTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start_server(GetParam()); }
};

TEST_P(ConnectionTest, AcknowledgementIsLoggedAndTheUpgradeCarriesTheKey) {
  script({upgrade_answer({text_frame(ack_text("a-1"))})});
  start_loop(options());
  ASSERT_TRUE(wait_for_line("INFO WS client: connection acknowledged")) << server_->output();
  stop_loop();
  const auto log = lines();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "INFO WS client: connecting to " + ws_url());
  EXPECT_EQ(log[1], "DEBUG WS client: WebSocket upgrade successful (HTTP 101 Switching Protocols)");
  EXPECT_EQ(log[2], "INFO WS client: connected (HTTP 101 Switching Protocols)");
  EXPECT_EQ(log[3], "INFO WS client: connection acknowledged (agent_id=a-1)");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/ws/agent");
  EXPECT_EQ(seen[0].header("x-api-key"), kKey);
  // Host carries the bare host name with no port, and the TLS server is reached as localhost.
  EXPECT_EQ(seen[0].header("Host"), GetParam() ? "localhost" : "127.0.0.1");
  // The upgrade carries none of the optional headers: no user agent, origin, extensions or
  // subprotocols.
  EXPECT_EQ(seen[0].header_count("User-Agent"), 0u);
  EXPECT_EQ(seen[0].header_count("Origin"), 0u);
  EXPECT_EQ(seen[0].header_count("Sec-WebSocket-Extensions"), 0u);
  EXPECT_EQ(seen[0].header_count("Sec-WebSocket-Protocol"), 0u);
}

TEST_P(ConnectionTest, AssignedJobRunsEndToEnd) {
  ::zyr::testing::write_file(temp_ / "in.txt", "over the channel");
  const std::string job = R"({"id":"j1","name":"pushed","source":")" + (temp_ / "in.txt").string() +
                          R"(","destination":")" + (temp_ / "out.txt").string() + R"(","protocol":"local"})";
  // Four answers: the upgrade, whose single frame assigns j1, then the job fetch, the run creation
  // and the report.
  script({upgrade_answer({text_frame(R"({"type":"job:assigned","data":{"jobId":"j1"}})")}),
          json_answer("GET", "/api/jobs/j1", R"({"success":true,"data":{"job":)" + job + "}}"),
          json_answer("POST", "/api/jobs/j1/runs", R"({"success":true,"data":{"run":{"id":"r1"}}})"),
          json_answer("PATCH", "/api/jobs/j1/runs/r1", R"({"success":true})")});
  start_loop(options());
  ASSERT_TRUE(wait_for_line("DEBUG WS client: reported job run r1 as completed")) << server_->output();
  stop_loop();
  EXPECT_EQ(::zyr::testing::read_file(temp_ / "out.txt"), "over the channel");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "PATCH");
  EXPECT_EQ(seen[3].body, R"({"status":"completed"})");
  // The assignment must be handled without error inside the listen loop, not merely reach the
  // report.
  for (const auto& line : lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("message handling error")));
}

TEST_P(ConnectionTest, RefusedUpgradeIsAFailedAttemptWithItsStatus) {
  script({refused_upgrade(401)});
  // The first pause triggers shutdown, so the loop ends after one failed attempt.
  clock_->on_sleep([this](std::size_t) { queue_->initiate_shutdown(); });
  runtime_.block_on(run_reconnect_loop(ws_url(), server_->url(), kKey, state_, queue_, options()));
  EXPECT_TRUE(has_line("WARN WS client: connection error: connect failed: HTTP error: 401 Unauthorized"));
  // A refused upgrade counts as a failed attempt, hence the first pause of 1000 ms.
  EXPECT_EQ(pauses(lines()), std::vector<std::string>{"1000ms"});
  EXPECT_EQ(lines().back(), "INFO WS client: shutdown requested, exiting reconnection loop");
}

TEST_P(ConnectionTest, UpgradeThatNeverCompletesEndsTheAttemptWithinTheBound) {
  // The status is 101 but the head is held back ten minutes, so the upgrade cannot complete within
  // the bound.
  FakeAnswer stalled = refused_upgrade(101);
  stalled.delay_before_head = std::chrono::minutes(10);
  script({stalled});
  WsChannelOptions bounded = options();
  // Long enough for the TCP connect and the TLS handshake of a loaded machine:
  // the bound must run out in the upgrade, the step that never answers.
  bounded.connect_bound = 3s;
  auto outcome =
      runtime_.block_on(connect_and_listen(ws_url(), server_->url(), kKey, state_, queue_, bounded));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "connect failed: the WebSocket upgrade did not complete in time");
}

TEST_P(ConnectionTest, ServerCloseIsACleanEndFollowedAtOnceByANewAttempt) {
  // The server closes right after upgrading, and the loop then connects again.
  script({upgrade_answer({}, FakeWebSocket::Then::Close)});
  start_loop(options());
  // At least three upgrade requests show the loop reconnected at least twice.
  ASSERT_EQ(requests(3).size() >= 3, true);
  stop_loop();
  // Pauses follow only failed attempts, and a connection that was upgraded ends without one.
  EXPECT_TRUE(clock_->sleep_lengths().empty()) << "no pause after a connection that was upgraded";
  const auto log = lines();
  const auto closed = std::find(log.begin(), log.end(), "INFO WS client: server closed connection");
  ASSERT_NE(closed, log.end());
  ASSERT_NE(closed + 1, log.end());
  EXPECT_EQ(*(closed + 1), "INFO WS client: disconnected cleanly");
  ASSERT_NE(closed + 2, log.end());
  EXPECT_EQ(*(closed + 2), "INFO WS client: connecting to " + ws_url());
}

TEST_P(ConnectionTest, BinaryFramesAndPingsLeaveNoLine) {
  FakeFrame binary;
  binary.type = FakeFrame::Type::Binary;
  binary.data = "\x01\x02";
  FakeFrame ping;
  ping.type = FakeFrame::Type::Ping;
  ping.data = "p";
  script({upgrade_answer({binary, ping, text_frame(ack_text("after"))})});
  start_loop(options());
  ASSERT_TRUE(wait_for_line("INFO WS client: connection acknowledged (agent_id=after)"));
  stop_loop();
  const auto log = lines();
  ASSERT_GE(log.size(), 4u);
  // No line falls between connected and the ack, so binary frames and pings pass without a line.
  EXPECT_EQ(log[2], "INFO WS client: connected (HTTP 101 Switching Protocols)");
  EXPECT_EQ(log[3], "INFO WS client: connection acknowledged (agent_id=after)");
}

TEST_P(ConnectionTest, AMessageOverOneMebibyteIsAReadError) {
  std::string largest = ack_text("big");
  // Padded with spaces to exactly 1 MiB. The spaces after the JSON still parse, so this frame is
  // handled.
  largest.resize(1024 * 1024, ' ');
  std::string too_large = ack_text("too-big");
  // One byte over the limit: reading this frame fails, so neither it nor the frame after it is
  // handled.
  too_large.resize(1024 * 1024 + 1, ' ');
  script({upgrade_answer({text_frame(largest), text_frame(too_large), text_frame(ack_text("never"))})});
  start_loop(options());
  ASSERT_TRUE(wait_for_line("WARN WS client: read error: ")) << server_->output();
  stop_loop();
  EXPECT_TRUE(has_line("INFO WS client: connection acknowledged (agent_id=big)"));
  EXPECT_FALSE(has_line("INFO WS client: connection acknowledged (agent_id=too-big)"));
  EXPECT_FALSE(has_line("INFO WS client: connection acknowledged (agent_id=never)"));
  const auto log = lines();
  const auto read_error = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("WARN WS client: read error");
  });
  ASSERT_NE(read_error + 1, log.end());
  // A read error ends the connection as a clean disconnect, not as a connection error.
  EXPECT_EQ(*(read_error + 1), "INFO WS client: disconnected cleanly");
}

TEST_P(ConnectionTest, SocketHasTcpKeepAlive) {
  script({upgrade_answer({text_frame(ack_text("k"))})});
  std::atomic<int> keep_alive{-1}, idle{-1}, interval{-1}, probes{-1};
  WsChannelOptions watched = options();
  // The hook receives the connected socket's descriptor, so the keepalive settings can be read
  // back with getsockopt.
  watched.on_socket_for_testing = [&](int socket) {
    const auto read = [socket](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      ::getsockopt(socket, level, name, &value, &size);
      return value;
    };
    keep_alive = read(SOL_SOCKET, SO_KEEPALIVE);
    idle = read(IPPROTO_TCP, TCP_KEEPIDLE);
    interval = read(IPPROTO_TCP, TCP_KEEPINTVL);
    probes = read(IPPROTO_TCP, TCP_KEEPCNT);
  };
  start_loop(watched);
  ASSERT_TRUE(wait_for_line("INFO WS client: connection acknowledged"));
  stop_loop();
  EXPECT_EQ(keep_alive, 1);
  // Probes start after 60 s idle, repeat every 10 s and give up after 6, so a dead peer is
  // detected in about 120 s.
  EXPECT_EQ(idle, 60);
  EXPECT_EQ(interval, 10);
  EXPECT_EQ(probes, 6);
}

TEST_P(ConnectionTest, ShutdownSeenWhenTheUpgradeCompletesEndsBeforeReading) {
  script({upgrade_answer({text_frame(ack_text("unread"))})});
  WsChannelOptions watched = options();
  // Shutdown is requested from the socket hook, and the queued ack must then stay unread.
  watched.on_socket_for_testing = [this](int) { queue_->initiate_shutdown(); };
  runtime_.block_on(run_reconnect_loop(ws_url(), server_->url(), kKey, state_, queue_, watched));
  const auto log = lines();
  // Six lines: connecting, the upgrade, connected, then the listen loop's shutdown, the disconnect
  // and the loop exit, with no ack line.
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[2], "INFO WS client: connected (HTTP 101 Switching Protocols)");
  EXPECT_EQ(log[3], "INFO WS client: shutdown during listen loop");
  EXPECT_EQ(log[4], "INFO WS client: disconnected cleanly");
  EXPECT_EQ(log[5], "INFO WS client: shutdown requested, exiting reconnection loop");
}

// Each ConnectionTest runs twice, named Ws and Wss.
INSTANTIATE_TEST_SUITE_P(Transports, ConnectionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

class ReconnectTest : public ChannelTest {
 protected:
  void SetUp() override { start_server(); }
};

TEST_F(ReconnectTest, PausesDoubleFromOneSecondUpToThirtySeconds) {
  // The eighth pause requests shutdown, so exactly eight pauses are taken.
  clock_->on_sleep([this](std::size_t number) {
    if (number == 8) queue_->initiate_shutdown();
  });
  // Port 1 refuses every connection, so each attempt fails and the pause doubles: 1000, 2000,
  // 4000, 8000, 16000, and then 32000 is capped to 30000.
  runtime_.block_on(run_reconnect_loop("ws://127.0.0.1:1/api/ws/agent", "http://127.0.0.1:1", kKey, state_,
                                       queue_, options()));
  const std::vector<std::string> expected = {"1000ms",  "2000ms",  "4000ms",  "8000ms",
                                             "16000ms", "30000ms", "30000ms", "30000ms"};
  EXPECT_EQ(pauses(lines()), expected);
  std::vector<std::chrono::nanoseconds> slept;
  for (const auto ms : {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000})
    slept.push_back(std::chrono::milliseconds(ms));
  // The sleeps the clock recorded must equal the logged pauses.
  EXPECT_EQ(clock_->sleep_lengths(), slept);
  EXPECT_THAT(lines()[1],
              StartsWith("WARN WS client: connection error: connect failed: connection failed: "));
  EXPECT_EQ(lines().back(), "INFO WS client: shutdown requested, exiting reconnection loop");
}

TEST_F(ReconnectTest, AnUpgradedConnectionResetsThePause) {
  // Two refusals (pauses of 1000 and 2000 ms), then one upgraded connection that closes, then
  // refusals again. The upgrade resets the pause to 1000 ms, and there are four requests in all.
  script({refused_upgrade(503, 2), upgrade_answer({}, FakeWebSocket::Then::Close, 1), refused_upgrade(503)});
  clock_->on_sleep([this](std::size_t number) {
    if (number == 3) queue_->initiate_shutdown();
  });
  runtime_.block_on(run_reconnect_loop(ws_url(), server_->url(), kKey, state_, queue_, options()));
  EXPECT_EQ(pauses(lines()), (std::vector<std::string>{"1000ms", "2000ms", "1000ms"}));
  EXPECT_TRUE(has_line("INFO WS client: disconnected cleanly"));
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(ReconnectTest, ShutdownBeforeTheFirstStepConnectsNothing) {
  // Shutdown is set before the loop starts, so the loop exits before any connect and logs only its
  // exit line.
  queue_->initiate_shutdown();
  runtime_.block_on(run_reconnect_loop(ws_url(), server_->url(), kKey, state_, queue_, options()));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"INFO WS client: shutdown requested, exiting reconnection loop"});
  EXPECT_TRUE(requests().empty());
}

TEST_F(ReconnectTest, MessageHandlingErrorKeepsTheConnectionOpen) {
  // A text that is not JSON is a message handling error, logged as a warning, and the next frame
  // is still read on the same connection.
  script({upgrade_answer({text_frame("<not json>"), text_frame(ack_text("still here"))})});
  start_loop(options());
  ASSERT_TRUE(wait_for_line("INFO WS client: connection acknowledged (agent_id=still here)"));
  stop_loop();
  EXPECT_TRUE(
      has_line("WARN WS client: message handling error: invalid WS message: expected value at line 1 "
               "column 1 (<not json>)"));
  // A single request shows the connection stayed open without reconnecting.
  EXPECT_EQ(requests().size(), 1u);
}

// An abort during an assignment ends the channel where it waits, with no
// outcome, no report, no failed attempt and no reconnection.
void expect_a_quiet_abort(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    for (const char* absent : {"message handling error", "disconnected", "connection error",
                               "reconnecting in", "WS client: job '"})
      EXPECT_THAT(line, ::testing::Not(HasSubstr(absent)));
  }
}

TEST_F(ReconnectTest, AbortDuringAnAssignmentsFetchIsQuiet) {
  FakeAnswer slow_fetch = json_answer("GET", "/api/jobs/j1", "{}");
  // The fetch answer is delayed ten minutes, so the channel is still waiting on it when the loop
  // stops.
  slow_fetch.delay_before_head = std::chrono::minutes(10);
  script({upgrade_answer({text_frame(R"({"type":"job:assigned","data":{"jobId":"j1"}})")}), slow_fetch});
  start_loop(options());
  // Two requests mean the upgrade and the fetch both reached the server before the stop.
  ASSERT_EQ(requests(2).size(), 2u);
  stop_loop();
  EXPECT_EQ(requests().size(), 2u);
  expect_a_quiet_abort(lines());
}

// The job copies from a FIFO that the test holds open without writing: the
// channel waits for the copy's read on the blocking pool when it is aborted.
TEST_F(ReconnectTest, AbortDuringAnAssignedJobsRunIsQuiet) {
  const auto fifo = temp_ / "source.fifo";
  // mkfifo returns 0 on success, and on failure errno tells why.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string job = R"({"id":"j1","name":"pushed","source":")" + fifo.string() +
                          R"(","destination":")" + (temp_ / "out.txt").string() +
                          R"(","protocol":"local","maxRetries":0})";
  script({upgrade_answer({text_frame(R"({"type":"job:assigned","data":{"jobId":"j1"}})")}),
          json_answer("GET", "/api/jobs/j1", R"({"success":true,"data":{"job":)" + job + "}}"),
          json_answer("POST", "/api/jobs/j1/runs", R"({"success":true,"data":{"run":{"id":"r1"}}})"),
          json_answer("PATCH", "/api/jobs/j1/runs/r1", R"({"success":true})")});
  start_loop(options());
  ::zyr::testing::FifoWriter writer(fifo);
  ASSERT_TRUE(writer.open_when_read()) << server_->output();
  stop_loop();
  writer.close();  // the copy's read ends: the runtime need not wait for it
  EXPECT_TRUE(has_line("INFO WS client: executing job 'pushed' (j1)"));
  // Three requests: the upgrade, the fetch and the run creation. The aborted run sends no report.
  EXPECT_EQ(requests().size(), 3u);
  expect_a_quiet_abort(lines());
}

TEST(StartWsClientTest, UnusableDashboardUrlLeavesAnEndedTask) {
  ::zyr::testing::CapturedLog log;
  runtime::Runtime runtime(1);
  auto handle = start_ws_client(runtime.executor(), "ftp://host", kKey, core::new_transfer_queue());
  runtime.block_on(handle.wait());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(log.lines_of(kLogTarget),
            std::vector<std::string>{
                "WARN WS client: failed to build WebSocket URL: cannot parse dashboard URL: ftp://host"});
}

// What the fake dashboard cannot show (the bytes of the request) or do (stay
// silent, end without a Close frame, reset).
class RawConnectionTest : public ChannelTest {
 protected:
  // Runs a single connect_and_listen with a 2 s bound and no reconnection loop. The dashboard URL
  // points at a refusing port, since no assignment is expected.
  std::expected<void, std::string> connect_once(const std::string& url, std::string key = kKey) {
    WsChannelOptions bounded = options();
    bounded.connect_bound = 2s;
    return runtime_.block_on(connect_and_listen(url, "http://127.0.0.1:1", key, state_, queue_, bounded));
  }
};

TEST_F(RawConnectionTest, UpgradeRequestLinesAreExactlyTheExpectedOnes) {
  RawServer server(RawServer::Behaviour::Close);
  // The query string must reach the request line unchanged.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/agent?a=1&b";
  EXPECT_FALSE(connect_once(url));
  EXPECT_FALSE(connect_once(url));
  const auto heads = server.requests();
  ASSERT_EQ(heads.size(), 2u);
  const std::string before_key =
      "GET /api/ws/agent?a=1&b HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: ";
  const std::string after_key =
      "\r\n"
      "x-api-key: agent-key-1\r\n"
      "\r\n";
  std::vector<std::string> keys;
  for (const auto& head : heads) {
    ASSERT_TRUE(head.starts_with(before_key)) << head;
    ASSERT_TRUE(head.ends_with(after_key)) << head;
    // A Sec-WebSocket-Key is 16 random bytes in base64: 24 characters ending in ==.
    ASSERT_EQ(head.size(), before_key.size() + 24 + after_key.size()) << head;
    const std::string key = head.substr(before_key.size(), 24);
    EXPECT_TRUE(key.ends_with("==")) << key;
    for (const char c : key.substr(0, 22))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << key;
    keys.push_back(key);
  }
  EXPECT_NE(keys[0], keys[1]) << "a fresh key for every attempt";
}

TEST_F(RawConnectionTest, EndWithoutCloseFrameIsStreamEndedAndAResetIsAReadError) {
  // Counts upgraded connections, to tell when the client has read the 101 answer.
  const auto connections = [this] {
    return std::ranges::count(lines(),
                              std::string("INFO WS client: connected (HTTP 101 Switching Protocols)"));
  };
  {
    RawServer server(RawServer::Behaviour::UpgradeThenFin);
    // A FIN without a Close frame ends the listen as a success and is logged as stream ended.
    EXPECT_TRUE(connect_once("ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/agent"));
    EXPECT_TRUE(has_line("INFO WS client: stream ended"));
  }
  // Reset once the client has read the answer, which the reset would discard.
  const auto before = connections();
  // The reset is held until a new connected line appears, so the client has read the answer first.
  RawServer server(RawServer::Behaviour::UpgradeThenReset, [&] { return connections() > before; });
  // Even after a reset, connect_and_listen returns success, and the reset is logged as a read
  // error.
  EXPECT_TRUE(connect_once("ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/agent"));
  bool read_error = false;
  for (const auto& line : lines())
    read_error = read_error || line.starts_with("WARN WS client: read error: ");
  EXPECT_TRUE(read_error) << ::testing::PrintToString(lines());
}

// An attempt counts once the server has accepted its connection (its thread
// may do so only after the client gave up); on a loaded machine the bound can
// pass before the client even connects, and that attempt is made again.
TEST_F(RawConnectionTest, SilentServerEndsTheAttemptWithinTheBound) {
  RawServer server(RawServer::Behaviour::Silent);
  // Both plain and TLS connects must give up at the bound against a server that accepts but never
  // answers.
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    bool reached = false;
    // Up to five tries, each expected to fail. The loop stops once the server has counted a new
    // connection.
    for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
      const std::size_t before = server.connections();
      auto outcome = connect_once(scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/agent");
      ASSERT_FALSE(outcome);
      EXPECT_THAT(outcome.error(), StartsWith("connect failed: "));
      reached = ::zyr::testing::wait_until([&] { return server.connections() > before; }, 5s);
    }
    EXPECT_TRUE(reached);
  }
}

TEST_F(RawConnectionTest, KeyThatCannotBeAHeaderFailsBeforeConnecting) {
  RawServer server(RawServer::Behaviour::Close);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/agent";
  for (const std::string& key :
       std::vector<std::string>{"line\nfeed", "carriage\rreturn", std::string("n\0l", 3)}) {
    auto outcome = connect_once(url, key);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "failed to build WS request: the value of header x-api-key holds CR, LF or NUL");
  }
  // The check happens before any connection is made to the server.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(RawConnectionTest, UrlsThatCannotBeUsed) {
  // A space in the host makes the URL unparsable.
  auto unreadable = connect_once("ws://exa mple/");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), StartsWith("invalid WS URL: "));
  // These parse but cannot connect: an http scheme, an empty host and a port above 65535.
  for (const std::string url : {"http://127.0.0.1:1/api/ws/agent", "wss:///api/ws/agent", "ws://h:99999/"}) {
    SCOPED_TRACE(url);
    auto outcome = connect_once(url);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error(), StartsWith("connect failed: "));
  }
}

}  // namespace
}  // namespace zyr::ws_client::testing
