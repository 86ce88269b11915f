/*
 * Tests formatting and parsing of UTC instants as RFC 3339 text. The store form writes a +00:00
 * offset and the fewest fraction digits that keep the instant exact; the log form always writes
 * six digits and Z, cutting finer digits off. parse_rfc3339 accepts either separator and letter
 * case and any offset, and yields the UTC instant; a round-trip test checks that the store form
 * parses back exactly, out to both ends of the nanosecond range UtcTime holds.
 */
#include "util/time.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Midnight of the date, taken through sys_days, plus an optional time of day.
UtcTime at(year_month_day date, nanoseconds time_of_day = 0ns) {
  return sys_days{date} + time_of_day;
}

struct FormatCase {
  const char* name;
  UtcTime t;
  std::string store;
  std::string log;
};

TEST(FormatRfc3339, StoreFormUsesTheFewestFractionDigitsAndLogFormAlwaysSix) {
  const auto noon = at(2026y / January / 31, 12h);
  // The log form truncates rather than rounds, so 999999999ns shows as .999999 in the same second
  // and 1ns as zeros. Before the epoch the fraction still counts forward within its second: half a
  // second before prints as the last second of the previous day with .500, not as a negative
  // fraction.
  const std::vector<FormatCase> cases = {
      {"whole second", noon, "2026-01-31T12:00:00+00:00", "2026-01-31T12:00:00.000000Z"},
      {"epoch", UtcTime{}, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000000Z"},
      {"milliseconds", noon + 250ms, "2026-01-31T12:00:00.250+00:00", "2026-01-31T12:00:00.250000Z"},
      {"microseconds", noon + 512'001us, "2026-01-31T12:00:00.512001+00:00", "2026-01-31T12:00:00.512001Z"},
      {"nanoseconds, log truncates", noon + 999'999'999ns, "2026-01-31T12:00:00.999999999+00:00",
       "2026-01-31T12:00:00.999999Z"},
      {"one nanosecond", noon + 1ns, "2026-01-31T12:00:00.000000001+00:00", "2026-01-31T12:00:00.000000Z"},
      {"leap day", at(2024y / February / 29, 23h + 59min + 59s), "2024-02-29T23:59:59+00:00",
       "2024-02-29T23:59:59.000000Z"},
      {"half a second before 1970", UtcTime{} - 500ms, "1969-12-31T23:59:59.500+00:00",
       "1969-12-31T23:59:59.500000Z"},
      {"one nanosecond before 1970", UtcTime{} - 1ns, "1969-12-31T23:59:59.999999999+00:00",
       "1969-12-31T23:59:59.999999Z"},
      {"long before 1970", at(1900y / March / 1, 1h + 2min + 3s + 4us), "1900-03-01T01:02:03.000004+00:00",
       "1900-03-01T01:02:03.000004Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339_store(c.t), c.store);
    EXPECT_EQ(format_rfc3339_log(c.t), c.log);
  }
}

struct ParseCase {
  const char* text;
  UtcTime expected;
};

TEST(ParseRfc3339, AcceptsEveryOffsetAndSeparatorAndGivesTheUtcInstant) {
  const auto base = at(2025y / March / 1, 9h + 30min);
  // Offsets are taken away to reach UTC, so 15:00 at +05:30 and 01:30 at -08:00 both give 09:30Z,
  // and 23:30 at -10:00 moves into the next day. Fraction digits past nine are dropped, not
  // rounded, so the 13-digit case keeps 123456789ns; second 60 is read as the first second of the
  // next minute, here the next day.
  const std::vector<ParseCase> cases = {
      {"2025-03-01T09:30:00Z", base},
      {"2025-03-01t09:30:00z", base},
      {"2025-03-01 09:30:00Z", base},
      {"2025-03-01T09:30:00+00:00", base},
      {"2025-03-01T09:30:00-00:00", base},
      {"2025-03-01T15:00:00+05:30", base},
      {"2025-03-01T01:30:00-08:00", base},
      {"2025-02-28T23:30:00-10:00", base},
      {"2025-03-01T09:30:00.5Z", base + 500ms},
      {"2025-03-01T09:30:00.512+00:00", base + 512ms},
      {"2025-03-01T09:30:00.000000001Z", base + 1ns},
      {"2025-03-01T09:30:00.1234567891234Z", base + 123'456'789ns},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29)},
      {"2000-02-29T00:00:00Z", at(2000y / February / 29)},
      {"2016-12-31T23:59:60Z", at(2017y / January / 1)},
      {"1969-12-31T23:59:59.5+00:00", UtcTime{} - 500ms},
      {"1900-01-01T00:00:00Z", at(1900y / January / 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

struct RefusedCase {
  const char* text;
  const char* error;
};

TEST(ParseRfc3339, RefusesMalformedTextNamingTheProblem) {
  // Text cut off anywhere, even after the decimal point or in the offset hour, reports premature
  // end of input, while a wrong character reports what was expected there. Days are checked
  // against the month and year, so February 29 fails in years that are not leap years, 1900 among
  // them; hour 24 and second 61 are refused though second 60 is accepted. The last two cases lie
  // one nanosecond past the last UtcTime and one before the first.
  const std::vector<RefusedCase> cases = {
      {"", "invalid RFC 3339 date-time: premature end of input"},
      {"2025-03-01", "invalid RFC 3339 date-time: premature end of input"},
      {"2025-03-01T09:30", "invalid RFC 3339 date-time: premature end of input"},
      {"2025-03-01T09:30:00", "invalid RFC 3339 date-time: premature end of input"},  // no offset
      {"2025-03-01T09:30:00.", "invalid RFC 3339 date-time: premature end of input"},
      {"2025-03-01T09:30:00+05", "invalid RFC 3339 date-time: premature end of input"},
      {"2025-03-01T09:30:00.Z", "invalid RFC 3339 date-time: expected a digit"},
      {"25-03-01T09:30:00Z", "invalid RFC 3339 date-time: expected a digit"},
      {"2025/03/01T09:30:00Z", "invalid RFC 3339 date-time: expected '-'"},
      {"2025-03-01X09:30:00Z", "invalid RFC 3339 date-time: expected 'T' or a space"},
      {"2025-03-01T09-30-00Z", "invalid RFC 3339 date-time: expected ':'"},
      {"2025-03-01T09:30:00UTC", "invalid RFC 3339 date-time: expected a time offset"},
      {"2025-03-01T09:30:00+0530", "invalid RFC 3339 date-time: expected ':'"},
      {"2025-03-01T09:30:00Zjunk", "invalid RFC 3339 date-time: unexpected characters after the time offset"},
      {"2025-03-01T09:30:00Z ", "invalid RFC 3339 date-time: unexpected characters after the time offset"},
      {"2025-00-01T09:30:00Z", "invalid RFC 3339 date-time: month out of range"},
      {"2025-13-01T09:30:00Z", "invalid RFC 3339 date-time: month out of range"},
      {"2025-03-00T09:30:00Z", "invalid RFC 3339 date-time: day out of range"},
      {"2025-04-31T09:30:00Z", "invalid RFC 3339 date-time: day out of range"},
      {"2023-02-29T00:00:00Z", "invalid RFC 3339 date-time: day out of range"},
      {"1900-02-29T00:00:00Z", "invalid RFC 3339 date-time: day out of range"},
      {"2025-03-01T24:00:00Z", "invalid RFC 3339 date-time: hour out of range"},
      {"2025-03-01T09:60:00Z", "invalid RFC 3339 date-time: minute out of range"},
      {"2025-03-01T09:30:61Z", "invalid RFC 3339 date-time: second out of range"},
      {"2025-03-01T09:30:00+24:00", "invalid RFC 3339 date-time: offset hour out of range"},
      {"2025-03-01T09:30:00-05:60", "invalid RFC 3339 date-time: offset minute out of range"},
      {"0001-01-01T00:00:00Z", "invalid RFC 3339 date-time: date-time out of range"},
      {"9999-12-31T23:59:59Z", "invalid RFC 3339 date-time: date-time out of range"},
      {"2262-04-11T23:47:16.854775808Z", "invalid RFC 3339 date-time: date-time out of range"},
      {"1677-09-21T00:12:43.145224191Z", "invalid RFC 3339 date-time: date-time out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Rfc3339, StoreFormRoundTrips) {
  // Both ends of the range are included, so the parser must accept every instant the formatter can
  // write, the last UtcTime and nanoseconds::min() among them.
  const std::vector<UtcTime> instants = {
      UtcTime{},
      UtcTime{} - 500ms,
      UtcTime{} - 1ns,
      at(2026y / January / 31, 12h + 250ms),
      at(2262y / April / 11, 23h + 47min + 16s + 854'775'807ns),  // the last UtcTime
      UtcTime{nanoseconds::min()},
  };
  for (const auto& t : instants) {
    const std::string text = format_rfc3339_store(t);
    SCOPED_TRACE(text);
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, t);
  }
}

TEST(NowUtc, IsAfterThisCodeWasWritten) {
  // The clock is only checked to read later than a fixed past instant; its exact value is not
  // pinned.
  EXPECT_GT(now_utc(), at(2025y / January / 1));
}

}  // namespace
}  // namespace zyr::time
