#pragma once
// UTC instants and their RFC 3339 texts.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace zyr::time {

// An instant in UTC with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current wall-clock time.
UtcTime now_utc();

// The form the agent stores: YYYY-MM-DDThh:mm:ss, then a fraction of a second only
// when it is not zero (3 digits for whole milliseconds, 6 for whole microseconds,
// else 9), then "+00:00".  Example: 2026-01-31T12:00:00.250+00:00.
std::string format_rfc3339_store(UtcTime t);

// The form of log lines: always six fraction digits and "Z".
// Example: 2026-01-31T12:00:00.000000Z.
std::string format_rfc3339_log(UtcTime t);

// Parses RFC 3339 date-time text (section 5.6) with any offset ("Z", "z" or
// +hh:mm / -hh:mm) and a fraction of any length (digits past nanoseconds are
// dropped); "T", "t" or a space separates date and time. A leap second (ss = 60)
// is accepted and read as the instant one second after hh:mm:59. Returns the
// instant, or a message "invalid RFC 3339 date-time: <what is wrong>"; an
// instant outside what UtcTime holds (about 1677 to 2262) is an error too.
[[nodiscard]] std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace zyr::time
