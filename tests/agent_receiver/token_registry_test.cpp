// TokenRegistry on the fake clock: every attempt uses the entry up, and the
// lifetime is compared to the nanosecond.

#include "agent_receiver/token_registry.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace zyr::agent_receiver {
namespace {

using namespace std::chrono_literals;
using zyr::testing::FakeClock;

// Tests TokenRegistry against a FakeClock so expiry can be checked to the nanosecond. Any validate
// of an entry uses it up, whether it succeeds, has the wrong token or is expired. A later attempt
// then gets TokenNotFound, which `not_found` builds for comparing whole errors. Other cases cover
// `cleanup_expired`, replacing an entry on insert, copies sharing one map, and a race among
// threads.
ReceiverError not_found(std::string id) {
  return ReceiverError{ReceiverError::TokenNotFound{std::move(id)}};
}

TEST(TokenRegistry, AnEmptyRegistryFindsNothing) {
  const TokenRegistry registry(FakeClock::make());
  const auto result = registry.validate("e1", "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), not_found("e1"));
  EXPECT_EQ(result.error().display(), "Token not found: e1");
}

// The second call uses the same correct token, so the not-found result can only come from the
// first call having used the entry up.
TEST(TokenRegistry, ATokenWorksOnceAndGivesItsDestination) {
  const TokenRegistry registry(FakeClock::make());
  registry.insert("e1", "secret", "/srv/in/file.bin", 60);
  const auto first = registry.validate("e1", "secret");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, std::filesystem::path("/srv/in/file.bin"));
  const auto second = registry.validate("e1", "secret");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), not_found("e1"));
}

TEST(TokenRegistry, AWrongTokenUsesTheEntryUp) {
  const TokenRegistry registry(FakeClock::make());
  registry.insert("e1", "secret", "/d", 60);
  // Each round inserts e2 again, so every wrong token meets a fresh entry. The tokens differ from
  // the real one by case, by an extra character, by being empty and by being a prefix. The check
  // on e1 after the loop shows a failed attempt removes only the entry it names.
  for (const std::string wrong : {"secreT", "secret2", "", "secre"}) {
    registry.insert("e2", "secret", "/d", 60);
    const auto result = registry.validate("e2", wrong);
    ASSERT_FALSE(result) << wrong;
    EXPECT_EQ(result.error().display(), "Invalid auth token: token mismatch") << wrong;
    EXPECT_EQ(registry.validate("e2", "secret").error(), not_found("e2")) << wrong;
  }
  EXPECT_TRUE(registry.validate("e1", "secret"));
}

// `age` is how far the clock moves after the insert, and `expired` is the outcome the case
// expects.
struct LifetimeCase {
  const char* name;
  std::uint64_t ttl_secs;
  std::chrono::nanoseconds age;
  bool expired;
};

// Lets gtest print a failing case by its name.
void PrintTo(const LifetimeCase& c, std::ostream* out) {
  *out << c.name;
}

class TokenLifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(TokenLifetime, IsExpiredOnlyPastItsLifetime) {
  const auto clock = FakeClock::make();
  const TokenRegistry registry(clock);
  registry.insert("e1", "t", "/d", GetParam().ttl_secs);
  clock->advance(GetParam().age);
  const auto result = registry.validate("e1", "t");
  if (GetParam().expired) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Token expired");
  } else {
    EXPECT_TRUE(result) << result.error().display();
  }
  // Expired or not, the entry is gone.
  EXPECT_EQ(registry.validate("e1", "t").error(), not_found("e1"));
}

// With a lifetime of 10s, an age of exactly 10s is still valid and 10s+1ns is expired, so only an
// age strictly greater than the lifetime expires. The largest lifetime with 1000h elapsed must not
// wrap around into an expired entry.
INSTANTIATE_TEST_SUITE_P(Cases, TokenLifetime,
                         ::testing::Values(LifetimeCase{"ZeroAtOnce", 0, 0ns, false},
                                           LifetimeCase{"ZeroAfterOneNanosecond", 0, 1ns, true},
                                           LifetimeCase{"ExactlyItsLifetime", 10, 10s, false},
                                           LifetimeCase{"OneNanosecondPast", 10, 10s + 1ns, true},
                                           LifetimeCase{"WholeSecondsPast", 10, 11s, true},
                                           LifetimeCase{"LargestLifetime",
                                                        std::numeric_limits<std::uint64_t>::max(), 1000h,
                                                        false}),
                         [](const auto& info) { return info.param.name; });

TEST(TokenRegistry, CleanupRemovesOnlyTheExpired) {
  const auto clock = FakeClock::make();
  const TokenRegistry registry(clock);
  registry.insert("short", "t", "/d", 5);
  registry.insert("long", "t", "/d", 50);
  // At 6s the 5-second entry is past its lifetime and the 50-second one is not.
  clock->advance(6s);
  registry.cleanup_expired();
  // Gone without a trace, where an expired entry still present says so.
  EXPECT_EQ(registry.validate("short", "t").error(), not_found("short"));
  EXPECT_TRUE(registry.validate("long", "t"));
}

// The old entry would expire at 5s. Its replacement, inserted at 4s, lasts until 9s, so it is
// still valid at 8s.
TEST(TokenRegistry, InsertReplacesTheEntryAndRestartsItsLifetime) {
  const auto clock = FakeClock::make();
  const TokenRegistry registry(clock);
  registry.insert("e1", "old", "/old", 5);
  clock->advance(4s);
  registry.insert("e1", "new", "/new", 5);
  clock->advance(4s);
  const auto result = registry.validate("e1", "new");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, std::filesystem::path("/new"));
}

// The insert through the copy is seen by the original. The original's successful validate then
// removes the entry for the copy too.
TEST(TokenRegistry, CopiesShareOneMap) {
  const TokenRegistry registry(FakeClock::make());
  const TokenRegistry copy = registry;
  copy.insert("e1", "t", "/d", 5);
  EXPECT_TRUE(registry.validate("e1", "t"));
  EXPECT_FALSE(copy.validate("e1", "t"));
}

// Uses the registry's default clock with a 300-second lifetime, so expiry cannot decide the race.
// Counts of 1 and 7 also show that no thread got any other error.
TEST(TokenRegistry, OfManySimultaneousAttemptsExactlyOneGetsTheEntry) {
  const TokenRegistry registry;
  registry.insert("e1", "t", "/d", 300);
  std::atomic<int> accepted{0}, not_found_count{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto result = registry.validate("e1", "t");
      if (result)
        ++accepted;
      else if (result.error().kind() == ReceiverError::Kind::TokenNotFound)
        ++not_found_count;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(not_found_count.load(), 7);
}

}  // namespace
}  // namespace zyr::agent_receiver
