// Admission on its own: budgets, the connection closed to make room (real
// socket pairs, so the close is seen from the peer's end) and the penalties
// of failing addresses on a fake clock.

#include "agent_receiver/admission.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace zyr::agent_receiver {
namespace {

using namespace std::chrono_literals;

sockaddr_in host(int last, std::uint16_t port = 40000) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(last));
  return address;
}

// One connected pair: `ours` stands for the accepted socket, `theirs` for the peer.
struct Pair {
  Pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    ::close(ours);
    ::close(theirs);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  // The peer's end sees the end of the stream: we closed it.
  bool closed_by_us() const {
    char byte = 0;
    return ::recv(theirs, &byte, 1, MSG_DONTWAIT) == 0;
  }
  int ours = -1;
  int theirs = -1;
};

class AdmissionTest : public ::testing::Test {
 protected:
  explicit AdmissionTest(AdmissionOptions options = small()) : admission_(options, clock_) {}

  static AdmissionOptions small() {
    AdmissionOptions options;
    options.max_transfers = 2;
    options.max_unauthenticated = 3;
    options.max_unauthenticated_per_address = 2;
    options.failures_before_penalty = 3;
    options.first_penalty = 10s;
    options.max_penalty = 40s;
    return options;
  }

  // Admits a connection from 127.0.0.`last` on a new pair.
  std::variant<Admission::Admitted, Admission::Refused> admit(int last, std::uint16_t port = 40000) {
    pairs_.push_back(std::make_unique<Pair>());
    return admission_.admit(host(last, port), pairs_.back()->ours);
  }
  Admission::Ticket admitted(int last, std::uint16_t port = 40000) {
    auto decision = admit(last, port);
    EXPECT_TRUE(std::holds_alternative<Admission::Admitted>(decision)) << last;
    return std::move(std::get<Admission::Admitted>(decision).ticket);
  }
  const Pair& pair(std::size_t index) const { return *pairs_.at(index); }

  std::shared_ptr<testing::FakeClock> clock_ = testing::FakeClock::make();
  Admission admission_;
  std::vector<std::unique_ptr<Pair>> pairs_;
};

TEST_F(AdmissionTest, AFullBudgetClosesTheOldestSilentConnection) {
  auto first = admitted(2, 1);
  auto second = admitted(3, 2);
  auto third = admitted(4, 3);
  EXPECT_FALSE(pair(0).closed_by_us());

  auto fourth = admit(5, 4);
  ASSERT_TRUE(std::holds_alternative<Admission::Admitted>(fourth));
  EXPECT_EQ(std::get<Admission::Admitted>(fourth).closed_to_make_room, "127.0.0.2:1");
  EXPECT_TRUE(pair(0).closed_by_us());
  EXPECT_FALSE(pair(1).closed_by_us());
  // Its read ends; it must not go on to use a token.
  EXPECT_FALSE(first.first_frame_read());
  EXPECT_TRUE(second.first_frame_read());
}

TEST_F(AdmissionTest, AConnectionThatHasSpokenIsClosedOnlyWhenAllHave) {
  auto first = admitted(2, 1);
  auto second = admitted(3, 2);
  auto third = admitted(4, 3);
  first.spoke();
  // Bytes the connection's thread has not read yet count as speaking too.
  ASSERT_EQ(::send(pair(1).theirs, "x", 1, 0), 1);

  auto fourth = admit(5, 4);
  EXPECT_EQ(std::get<Admission::Admitted>(fourth).closed_to_make_room, "127.0.0.4:3");
  second.spoke();
  std::get<Admission::Admitted>(fourth).ticket.spoke();
  auto fifth = admit(6, 5);
  EXPECT_EQ(std::get<Admission::Admitted>(fifth).closed_to_make_room, "127.0.0.2:1");
}

TEST_F(AdmissionTest, AnAddressHoldsOnlyItsShareAndConnectionsThatSpokeGiveItBack) {
  auto one = admitted(2, 1);
  auto two = admitted(2, 2);
  auto refused = admit(2, 3);
  ASSERT_TRUE(std::holds_alternative<Admission::Refused>(refused));
  EXPECT_FALSE(std::get<Admission::Refused>(refused).penalised);
  // Another address is not held back by it.
  auto other = admitted(3, 4);
  ASSERT_TRUE(one.first_frame_read());
  auto again = admitted(2, 5);
  // An ended ticket gives its place back too.
  { const Admission::Ticket gone = std::move(two); }
  auto more = admitted(2, 6);
}

TEST_F(AdmissionTest, TransferPlacesAreCapped) {
  auto ticket = admitted(2);
  auto one = ticket.transfer_slot();
  auto two = ticket.transfer_slot();
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(ticket.transfer_slot());
  one.reset();
  EXPECT_TRUE(ticket.transfer_slot());
}

// One step of an address's history and what it gives.
struct Step {
  enum Kind { Fail, Succeed, Wait } kind;
  std::chrono::seconds wait;
  std::optional<Penalty> penalty;
  bool refused_after;  // a connection from the address is refused after the step
};

std::optional<Penalty> penalty(std::uint64_t failures, std::chrono::seconds duration) {
  return Penalty{"127.0.0.2", failures, duration};
}

TEST_F(AdmissionTest, FailuresStartPenaltiesThatDoubleUpToTheBound) {
  const std::vector<Step> steps = {
      {Step::Fail, 0s, std::nullopt, false},
      {Step::Fail, 0s, std::nullopt, false},
      {Step::Fail, 0s, penalty(3, 10s), true},
      // A connection accepted before the penalty fails while it runs.
      {Step::Fail, 0s, std::nullopt, true},
      {Step::Wait, 9s, std::nullopt, true},
      {Step::Wait, 1s, std::nullopt, false},
      {Step::Fail, 0s, penalty(5, 20s), true},
      {Step::Wait, 20s, std::nullopt, false},
      {Step::Fail, 0s, penalty(6, 40s), true},
      {Step::Wait, 40s, std::nullopt, false},
      {Step::Fail, 0s, penalty(7, 40s), true},
      // Quiet for longer than the longest penalty: forgotten.
      {Step::Wait, 81s, std::nullopt, false},
      {Step::Fail, 0s, std::nullopt, false},
      {Step::Fail, 0s, std::nullopt, false},
      // A success forgets at once.
      {Step::Succeed, 0s, std::nullopt, false},
      {Step::Fail, 0s, std::nullopt, false},
      {Step::Fail, 0s, std::nullopt, false},
      {Step::Fail, 0s, penalty(3, 10s), true},
  };
  auto ticket = admitted(2);
  ASSERT_TRUE(ticket.first_frame_read());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    std::optional<Penalty> started;
    if (step.kind == Step::Fail) started = ticket.failed();
    if (step.kind == Step::Succeed) ticket.succeeded();
    if (step.kind == Step::Wait) clock_->advance(step.wait);
    EXPECT_EQ(started, step.penalty) << "step " << i;
    auto next = admit(2);
    const auto* refused = std::get_if<Admission::Refused>(&next);
    EXPECT_EQ(refused != nullptr && refused->penalised, step.refused_after) << "step " << i;
    if (auto* in = std::get_if<Admission::Admitted>(&next)) in->ticket.first_frame_read();
  }
}

TEST_F(AdmissionTest, ClosingToMakeRoomAndRefusalsAboveTheShareAreFailures) {
  auto kept = admitted(3);
  auto one = admitted(2, 1);
  auto two = admitted(2, 2);
  // Two refusals above the share, then the third failure: one closed to make room.
  EXPECT_EQ(std::get<Admission::Refused>(admit(2, 3)).penalty, std::nullopt);
  EXPECT_EQ(std::get<Admission::Refused>(admit(2, 4)).penalty, std::nullopt);
  kept.spoke();
  auto newcomer = admit(4);
  const auto& admitted = std::get<Admission::Admitted>(newcomer);
  EXPECT_EQ(admitted.closed_to_make_room, "127.0.0.2:1");
  EXPECT_EQ(admitted.penalty, penalty(3, 10s));
  EXPECT_TRUE(std::get<Admission::Refused>(admit(2, 5)).penalised);
}

TEST_F(AdmissionTest, TheQuietestAddressIsForgottenWhenTheMemoryIsFull) {
  AdmissionOptions options = small();
  options.max_remembered_addresses = 2;
  options.failures_before_penalty = 2;
  Admission admission(options, clock_);
  Pair a, b, c;
  auto from_a = std::get<Admission::Admitted>(admission.admit(host(2), a.ours));
  auto from_b = std::get<Admission::Admitted>(admission.admit(host(3), b.ours));
  auto from_c = std::get<Admission::Admitted>(admission.admit(host(4), c.ours));
  EXPECT_EQ(from_a.ticket.failed(), std::nullopt);
  clock_->advance(1s);
  EXPECT_EQ(from_b.ticket.failed(), std::nullopt);
  clock_->advance(1s);
  // A third address: the first, quiet longest, is forgotten.
  EXPECT_EQ(from_c.ticket.failed(), std::nullopt);
  clock_->advance(1s);
  // And it again: now the second goes.
  EXPECT_EQ(from_a.ticket.failed(), std::nullopt);
  EXPECT_EQ(from_c.ticket.failed(), (Penalty{"127.0.0.4", 2, 10s}));
}

}  // namespace
}  // namespace zyr::agent_receiver
