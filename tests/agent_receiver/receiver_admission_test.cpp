// The real receiver against peers that never authenticate and addresses
// whose authentications fail: other hosts are 127.0.0.2, 127.0.0.3 … on
// loopback, and an honest peer on 127.0.0.1 pushes meanwhile.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace zyr::agent_receiver::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zyr::testing::read_file;

std::size_t count_lines(const RunningReceiver& receiver, const std::string& part) {
  const auto lines = receiver.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

std::vector<in_addr_t> hosts(int first, int count) {
  std::vector<in_addr_t> found;
  for (int i = 0; i < count; ++i) found.push_back(loopback_host(first + i));
  return found;
}

class ReceiverAdmissionTest : public ::testing::Test {
 protected:
  // A whole push from 127.0.0.1 under a fresh token; true when it was
  // accepted at the first try and its file arrived.
  bool push(RunningReceiver& receiver, const std::string& id) {
    const fs::path target = temp_ / (id + ".bin");
    receiver.registry().insert(id, "tok", target, 300);
    Peer peer(receiver.port());
    if (!peer.authenticate(id, "tok") || peer.receive(8) != std::string(8, '\0')) return false;
    peer.send_frame("content of " + id);
    peer.send(length_only(0));
    return peer.closed_without_reply() && fs::exists(target) && read_file(target) == "content of " + id;
  }

  zyr::testing::TempDir temp_;
};

// Whatever silent peers hold, the budget of unauthenticated connections
// makes room for one that sends its first frame at once.
TEST_F(ReceiverAdmissionTest, SilentPeersThatHoldAndReopenKeepNoPushOut) {
  struct Case {
    const char* name;
    int addresses;            // from 127.0.0.2 on
    std::size_t per_address;  // connections each holds
    std::string awaited;      // a line that says the budget or the share is full
  };
  const std::vector<Case> cases = {
      {"one address holding many", 1, 40, "closed: 4 connections from its address await authentication"},
      {"many addresses holding one each", 24, 1, "closed to make room: 8 connections await authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverOptions options;
    options.admission.max_unauthenticated = 8;
    options.admission.max_unauthenticated_per_address = 4;
    // Penalties aside: the budget alone keeps the room.
    options.admission.failures_before_penalty = 1000000;
    RunningReceiver receiver{TokenRegistry(), options};
    const SilentHolders holders(receiver.port(), hosts(2, c.addresses), c.per_address);
    ASSERT_TRUE(eventually([&] { return count_lines(receiver, c.awaited) >= 3; }));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(push(receiver, fmt::format("push{}", i))) << i;
    EXPECT_GT(holders.opened(), options.admission.max_unauthenticated);
  }
}

// A peer that starts its frame is no longer silent: it keeps its place while
// it sends the rest, byte by byte, whoever else comes.
TEST_F(ReceiverAdmissionTest, ASlowButHonestPeerIsServed) {
  ReceiverOptions options;
  options.admission.max_unauthenticated = 8;
  options.admission.failures_before_penalty = 1000000;
  RunningReceiver receiver{TokenRegistry(), options};
  const SilentHolders holders(receiver.port(), hosts(2, 24), 1);
  ASSERT_TRUE(eventually([&] { return count_lines(receiver, "closed to make room") >= 3; }));

  const fs::path target = temp_ / "slow.bin";
  receiver.registry().insert("slow", "tok", target, 300);
  Peer peer(receiver.port());
  for (const char byte : frame(auth_json("slow", "tok"))) {
    ASSERT_TRUE(peer.send(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(peer.receive(8), std::string(8, '\0'));
  peer.send_frame("slowly");
  peer.send(length_only(0));
  EXPECT_TRUE(peer.closed_without_reply());
  EXPECT_EQ(read_file(target), "slowly");
}

// Wrong tokens from one address: after a few, the address is refused at the
// accept, without a line per try; one line says so for each penalty, whose
// length doubles up to the bound. The honest address is served throughout.
TEST_F(ReceiverAdmissionTest, RepeatedFailuresArePenalisedWithOneLinePerPenalty) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->park_from(1);
  ReceiverOptions options;
  options.clock = clock;
  options.admission.failures_before_penalty = 3;
  options.admission.first_penalty = 10s;
  options.admission.max_penalty = 20s;
  RunningReceiver receiver{TokenRegistry(), options};
  const in_addr_t attacker = loopback_host(2);
  auto wrong_try = [&](int n) {
    Peer peer(receiver.port(), attacker);
    // A refused peer may find the connection gone already.
    static_cast<void>(peer.authenticate(fmt::format("guess{}", n), "wrong"));
    return peer.receive_frame();
  };
  const std::string line = "WARN Connections from 127.0.0.2 refused for ";
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(wrong_try(n), fmt::format("AUTH_FAILED: Token not found: guess{}", n));
  ASSERT_TRUE(receiver.logged(line + "10 s: 3 failed authentications"));

  // Refused right after the accept: closed, nothing read, nothing logged.
  for (int n = 3; n < 40; ++n) EXPECT_EQ(wrong_try(n), std::nullopt) << n;
  EXPECT_TRUE(push(receiver, "honest"));
  EXPECT_EQ(count_lines(receiver, "Incoming connection from 127.0.0.2:"), 3u);
  EXPECT_EQ(count_lines(receiver, "from 127.0.0.2 refused"), 1u);

  // Once it has ended, the next failure starts the next penalty at once.
  const std::vector<std::pair<std::chrono::seconds, std::string>> later = {
      {10s, "20 s: 4 failed authentications"}, {20s, "20 s: 5 failed authentications"}};
  int n = 100;
  for (const auto& [wait, expected] : later) {
    clock->advance(wait);
    EXPECT_EQ(wrong_try(n), fmt::format("AUTH_FAILED: Token not found: guess{}", n));
    ++n;
    ASSERT_TRUE(receiver.logged(line + expected));
    EXPECT_EQ(wrong_try(n++), std::nullopt);
  }
  EXPECT_EQ(count_lines(receiver, "from 127.0.0.2 refused"), 3u);
  EXPECT_TRUE(push(receiver, "honest again"));
}

// A malformed first frame is a failure as well; a push that authenticated is
// never cut by its address's later failures.
TEST_F(ReceiverAdmissionTest, APenaltyNeverCutsAPushThatAuthenticated) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->park_from(1);
  ReceiverOptions options;
  options.clock = clock;
  options.admission.failures_before_penalty = 2;
  RunningReceiver receiver{TokenRegistry(), options};
  const in_addr_t host = loopback_host(3);
  const fs::path target = temp_ / "long.bin";
  receiver.registry().insert("long", "tok", target, 300);
  Peer pushing(receiver.port(), host);
  ASSERT_TRUE(pushing.authenticate("long", "tok"));
  ASSERT_EQ(pushing.receive(8), std::string(8, '\0'));
  ASSERT_TRUE(pushing.send_frame("first half, "));

  for (const std::string& bad : {length_only(0), frame("not json")}) {
    Peer peer(receiver.port(), host);
    ASSERT_TRUE(peer.send(bad));
    EXPECT_TRUE(peer.closed_without_reply());
  }
  ASSERT_TRUE(receiver.logged("WARN Connections from 127.0.0.3 refused for 10 s: 2 failed authentications"));
  ASSERT_TRUE(pushing.send_frame("second half"));
  ASSERT_TRUE(pushing.send(length_only(0)));
  EXPECT_TRUE(pushing.closed_without_reply());
  EXPECT_EQ(read_file(target), "first half, second half");
}

}  // namespace
}  // namespace zyr::agent_receiver::testing
