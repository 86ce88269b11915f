// The values `start` derives from its configuration and environment, and the
// registration body and answer.

#include "cli/commands/start_settings.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands/register_agent.hpp"
#include "config/agent_config.hpp"

namespace zyr::cli {
namespace {

// A configured value is returned as given, even when it is empty; only an absent value falls back
// to the ZYR_DEFAULT_DASHBOARD_URL macro.
TEST(DefaultDashboardUrl, ConfiguredValueWinsEvenWhenEmpty) {
  EXPECT_EQ(default_dashboard_url(std::string("http://x")), "http://x");
  EXPECT_EQ(default_dashboard_url(std::string()), "");
  EXPECT_EQ(default_dashboard_url(std::nullopt), ZYR_DEFAULT_DASHBOARD_URL);
}

TEST(ParseShutdownTimeout, AcceptsOnlyPlusAndDigits) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> expected;
  };
  // One leading plus is accepted. Spaces, a minus, a second plus and unit suffixes are refused. A
  // value one past 18446744073709551615 (2^64-1) also gives nullopt, so the parse must detect
  // overflow rather than wrap around.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"30", 30},
      {"+30", 30},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 30", std::nullopt},
      {"-1", std::nullopt},
      {"30s", std::nullopt},
      {"++3", std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace names the failing case; an absent input is shown as "<absent>" because value_or
    // needs a string.
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(parse_shutdown_timeout(c.text), c.expected);
  }
}

// Text that does not parse, whether letters or a byte that is not a digit, falls back to 60
// seconds. An explicit "0" parses, so it is kept as zero and does not fall back.
TEST(ShutdownTimeoutSecs, FallsBackToSixty) {
  EXPECT_EQ(shutdown_timeout_secs_from(std::nullopt), 60u);
  EXPECT_EQ(shutdown_timeout_secs_from(std::string("abc")), 60u);
  EXPECT_EQ(shutdown_timeout_secs_from(std::string("\xff")), 60u);
  EXPECT_EQ(shutdown_timeout_secs_from(std::string("+30")), 30u);
  EXPECT_EQ(shutdown_timeout_secs_from(std::string("0")), 0u);
}

// 9223372037 seconds is 9,223,372,037,000,000,000 ns, just above nanoseconds::max
// (9,223,372,036,854,775,807). The conversion must therefore clamp to max there, and for any
// larger count, instead of overflowing.
TEST(SaturatingSeconds, ClampsInsteadOfOverflowing) {
  EXPECT_EQ(saturating_seconds(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(saturating_seconds(60), std::chrono::seconds(60));
  EXPECT_EQ(saturating_seconds(18446744073709551615ULL), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_seconds(9223372037ULL), std::chrono::nanoseconds::max());
}

// The test periods of the heartbeat, the server sync and the update check are read alike.
TEST(PeriodForTesting, DigitsOfAtLeastOneWithAFloorOfOneHundredMilliseconds) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    std::optional<milliseconds> expected;
  };
  // Values under 100 ms are raised to 100, so "99" and "1" both give 100. Zero, empty text, any
  // sign and suffixes are refused. Unlike the shutdown timeout, a leading plus is refused here. A
  // twenty-digit value overflows and is refused as well.
  const std::vector<Case> cases = {
      {"250", milliseconds(250)},
      {"100", milliseconds(100)},
      {"101", milliseconds(101)},
      {"99", milliseconds(100)},
      {"1", milliseconds(100)},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"5ms", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Both readers are checked against the one table, so the heartbeat reader must keep giving the
    // same answers as the shared period reader.
    EXPECT_EQ(period_for_testing(c.value), c.expected);
    EXPECT_EQ(heartbeat_period_for_testing(c.value), c.expected);
  }
}

TEST(RegistrationBody, HoldsTheFourMembersInOrder) {
  // The members come in this fixed order and os is the literal "linux". The customer key passes
  // through with its surrounding spaces untouched.
  EXPECT_EQ(registration_body(" key ", "host", "0.6.1"),
            R"({"customerIdentifier":" key ","hostname":"host","os":"linux","version":"0.6.1"})");
}

TEST(RegistrationResponse, ReadsIdAndKeyByTheirPaths) {
  struct Case {
    std::string body;
    std::optional<AgentIdentity> identity;
    std::string error;
  };
  // The agent id comes from data.agent.id, agentId or agent_id, whichever holds a string; ids that
  // are not strings are passed over. data.apiKey must be a string but may be empty. A "success":
  // false member does not block reading.
  const std::vector<Case> cases = {
      {R"({"data":{"agent":{"id":"a1"},"apiKey":"k1"}})", AgentIdentity{"a1", "k1"}, ""},
      {R"({"success":false,"data":{"agent":{"id":"a1"},"apiKey":"k1"}})", AgentIdentity{"a1", "k1"}, ""},
      {R"({"agentId":"a2","data":{"apiKey":"k2"}})", AgentIdentity{"a2", "k2"}, ""},
      {R"({"data":{"agent":{"id":7},"apiKey":"k3"},"agent_id":"a3"})", AgentIdentity{"a3", "k3"}, ""},
      {R"({"agentId":5,"agent_id":"a4","data":{"apiKey":""}})", AgentIdentity{"a4", ""}, ""},
      {R"({"data":{"apiKey":"k"}})", std::nullopt, "No agent_id in registration response"},
      {R"({"agentId":"a","data":{}})", std::nullopt, "No apiKey in registration response"},
      {R"({"agentId":"a","data":{"apiKey":1}})", std::nullopt, "No apiKey in registration response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = read_registration_response(c.body);
    if (c.identity) {
      // The error text is streamed so that a wrongly refused case shows its reason.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.identity);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Input that is not JSON gives an error with a fixed prefix. The rest of the message comes from
  // the JSON parser, so only the prefix is checked.
  const auto not_json = read_registration_response("<html>");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("Failed to parse registration response: ")) << not_json.error();
}

}  // namespace
}  // namespace zyr::cli
