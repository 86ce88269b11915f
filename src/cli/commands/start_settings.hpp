#pragma once
// The small values `start` derives from its configuration and environment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyr::cli {

// The configured dashboard URL when present (even empty), else the build's
// built-in URL. Never fails.
std::string default_dashboard_url(const std::optional<std::string>& configured);

// Absent stays absent; otherwise one optional "+" and one or more digits 0-9,
// nothing else, at most 18446744073709551615. Any other text gives absent.
std::optional<std::uint64_t> parse_shutdown_timeout(const std::optional<std::string>& value);

// The variable whose value parse_shutdown_timeout reads, and the seconds used
// when it is unset, not UTF-8 or not a number.
inline constexpr const char* kShutdownTimeoutVariable = "ZYR_SHUTDOWN_TIMEOUT_SECS";
inline constexpr std::uint64_t kDefaultShutdownTimeoutSecs = 60;

// parse_shutdown_timeout of the variable's value, or the default.
std::uint64_t shutdown_timeout_secs_from(const std::optional<std::string>& variable_value);

// `seconds` as a duration, saturating at the largest one instead of
// overflowing (a timeout of 2^64 - 1 seconds means "wait for ever").
std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds);

// A test-only override of a task's period in milliseconds: the agent's
// end-to-end tests cannot wait 30 s per heartbeat or sync cycle. Digits only
// and at least 1; anything else is ignored. A period below
// kPeriodFloorForTesting gives that floor, so that a stray value cannot make
// the agent flood the dashboard with requests.
inline constexpr std::chrono::milliseconds kPeriodFloorForTesting{100};
std::optional<std::chrono::milliseconds> period_for_testing(const std::optional<std::string>& variable_value);

// period_for_testing for the heartbeat's variable.
inline constexpr const char* kHeartbeatPeriodTestingVariable = "ZYR_HEARTBEAT_PERIOD_MS_FOR_TESTING";
std::optional<std::chrono::milliseconds> heartbeat_period_for_testing(
    const std::optional<std::string>& variable_value);

// The server sync's variable, read with period_for_testing.
inline constexpr const char* kServerSyncPeriodTestingVariable = "ZYR_SERVER_SYNC_PERIOD_MS_FOR_TESTING";

// The periodic update check's variable, read with period_for_testing only when
// periodic checks are enabled with a non-zero interval.
inline constexpr const char* kUpdateCheckPeriodTestingVariable = "ZYR_UPDATE_CHECK_PERIOD_MS_FOR_TESTING";

}  // namespace zyr::cli
