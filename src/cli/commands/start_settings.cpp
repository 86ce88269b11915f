/*
 * Turns configuration values and environment text into the settings `start` uses: the dashboard
 * URL, the shutdown timeout, durations that saturate instead of overflowing, and test-only task
 * periods. One digit parser serves both the shutdown timeout and the test periods. The test
 * periods apply stricter rules on top of it: no leading "+", no zero, and a floor.
 */
#include "cli/commands/start_settings.hpp"

#include <algorithm>
#include <limits>

#include "config/agent_config.hpp"
#include "util/text.hpp"

namespace zyr::cli {
namespace {

// One optional "+" then digits only, without overflow.
std::optional<std::uint64_t> parse_plus_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit when value * 10 + digit would pass the maximum. For example, value
    // 1844674407370955161 accepts digit 5, which gives exactly 18446744073709551615, but refuses
    // 6, because (max - 6) / 10 is 1844674407370955160.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string default_dashboard_url(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  return std::string(config::kDefaultDashboardUrl);
}

std::optional<std::uint64_t> parse_shutdown_timeout(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return parse_plus_digits(*value);
}

std::uint64_t shutdown_timeout_secs_from(const std::optional<std::string>& variable_value) {
  // Unset or non-UTF-8 text gives the default of 60 without parsing. Text that does not parse
  // gives it as well, through value_or.
  if (!variable_value || !text::is_valid_utf8(*variable_value)) return kDefaultShutdownTimeoutSecs;
  return parse_shutdown_timeout(variable_value).value_or(kDefaultShutdownTimeoutSecs);
}

std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) {
  using std::chrono::nanoseconds;
  // About 9223372036 seconds fit in int64 nanoseconds. A larger count, such as 2^64 - 1, returns
  // nanoseconds::max() instead of wrapping.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
  if (seconds > kMaxSeconds) return nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::optional<std::chrono::milliseconds> heartbeat_period_for_testing(
    const std::optional<std::string>& variable_value) {
  return period_for_testing(variable_value);
}

std::optional<std::chrono::milliseconds> period_for_testing(
    const std::optional<std::string>& variable_value) {
  // A leading "+" is refused here even though parse_plus_digits would accept it, so a test period
  // is digits only.
  if (!variable_value || variable_value->empty() || variable_value->front() == '+') return std::nullopt;
  const auto value = parse_plus_digits(*variable_value);
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  if (!value || *value == 0 || *value > kMaxMs) return std::nullopt;
  // The floor is applied after parsing. For example, "50" gives 100 ms, while "250" stays 250 ms.
  return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(*value)), kPeriodFloorForTesting);
}

}  // namespace zyr::cli
