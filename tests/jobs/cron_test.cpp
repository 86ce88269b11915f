/*
 * Checks cron parsing and next-run search through the public calls. Each accepted short form is
 * compared with `CronSchedule::parse` of an explicit seven-field text, so the cases pin down how
 * missing fields are filled in. Each refused expression is matched against its exact error text.
 * Each search case is traced by `next_text` from an instant given as RFC 3339 text (turned into a
 * `UtcTime` by `at`) to the stored text of the result. Every test is table driven, with a scoped
 * trace per case.
 */
#include "jobs/cron.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/utc_text.hpp"
#include "util/time.hpp"

namespace zyr::jobs {
namespace {

using zyr::testing::at;

// The next run as stored text, or "none".
std::string next_text(const std::string& expression, const std::string& after) {
  // A parse failure is returned as text rather than asserted, so a bad expression in a search case
  // shows up as a mismatch that carries the parser's message.
  const auto schedule = parse_cron_schedule(expression);
  if (!schedule) return "parse error: " + schedule.error();
  // `next_run_after` yields an empty optional when no occurrence is left; that is written as
  // "none" so both outcomes compare as strings.
  const auto next = next_run_after(*schedule, at(after));
  return next ? time::format_rfc3339_store(*next) : "none";
}

// Pairs an accepted expression with the seven-field text it must equal; the check relies on
// `CronSchedule` equality, not on any printed form.
struct SameScheduleCase {
  const char* name;
  std::string expression;
  std::string seven_fields;  // what it must mean
};

// Five fields gain a 0 seconds field in front and a `*` year behind. Six fields gain only the
// seconds, so their last field is the year. Day-of-week 7 folds to 0, so FRI-7 is 5,6,0, and 7/2
// is 0,2,4,6. A step larger than the field's range keeps only its start: 0/90 in seconds is just
// 0.
TEST(ParseCronSchedule, ShortFormsGetSecondsInFrontAndAnyYearBehind) {
  const std::vector<SameScheduleCase> cases = {
      {"five fields", "*/5 * * * *", "0 */5 * * * * *"},
      {"six fields end with the year", "30 9 * * * *", "0 30 9 * * * *"},
      {"six fields with a year", "30 9 * * * 2030", "0 30 9 * * * 2030"},
      {"seven fields unchanged", "15 30 9 * * * 2030", "15 30 9 * * * 2030"},
      {"leading and trailing white space", "  */5 * * * *\t", "0 */5 * * * * *"},
      {"Unicode white space separates", "*/5\xE3\x80\x80* *\xC2\xA0* *", "0 */5 * * * * *"},
      {"? is the same as *", "0 0 ? * ?", "0 0 0 * * * *"},
      {"names are case-insensitive", "0 0 * jan-Mar mOn", "0 0 0 * 1-3 1 *"},
      {"7 is Sunday as 0 is", "0 0 * * 7", "0 0 0 * * SUN *"},
      {"a range to 7 ends on Sunday", "0 0 * * FRI-7", "0 0 0 * * 0,5,6 *"},
      {"a step from 7 starts on Sunday", "0 0 * * 7/2", "0 0 0 * * 0,2,4,6 *"},
      {"a step from SUN starts there too", "0 0 * * SUN/2", "0 0 0 * * 0,2,4,6 *"},
      {"a step beyond the range keeps its start", "0/90 * * * * * *", "0 * * * * * *"},
  };
  // Both texts are parsed, and the ASSERTs stop a case before a missing value is dereferenced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_cron_schedule(c.expression);
    const auto expected = CronSchedule::parse(c.seven_fields);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_TRUE(expected.has_value()) << expected.error();
    EXPECT_EQ(*parsed, *expected);
  }
}

// The first pair differs only in a step, the second only in a restricted year against any year.
TEST(ParseCronSchedule, DifferentSchedulesAreNotEqual) {
  EXPECT_NE(parse_cron_schedule("*/5 * * * *").value(), parse_cron_schedule("*/10 * * * *").value());
  EXPECT_NE(parse_cron_schedule("0 9 * * *").value(), parse_cron_schedule("0 9 * * * 2030").value());
}

// Holds an expression and the text the error must end with.
struct ErrorCase {
  std::string expression;
  std::string error;
};

// Fields are counted after splitting on any white space, Unicode spaces included, so input made
// only of spaces counts as 0 fields; 4 and 8 fields lie just outside the accepted range.
TEST(ParseCronSchedule, AFieldCountOutsideFiveToSevenIsRefused) {
  const std::vector<ErrorCase> cases = {
      {"", "Expected 5-7 cron fields, got 0"},
      {" \t\xC2\xA0\n", "Expected 5-7 cron fields, got 0"},
      {"oneshot", "Expected 5-7 cron fields, got 1"},
      {"* * * *", "Expected 5-7 cron fields, got 4"},
      {"* * * * * * * *", "Expected 5-7 cron fields, got 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto parsed = parse_cron_schedule(c.expression);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Every message starts with the expression exactly as given, leading space included, then names
// the field and its own text. Numbers too large for an integer are still reported as out of range,
// and a too-large step is reported apart from a zero step. Names are read only in the month and
// day-of-week fields: MON in minutes is "not a number". SAT-SUN is refused because SUN is 0 here
// and does not wrap to 7.
TEST(ParseCronSchedule, ABadFieldNamesTheExpressionAsGivenAndTheField) {
  const std::vector<ErrorCase> cases = {
      {"61 * * * *", "minutes field '61': 61 is outside 0-59"},
      {" 61 * * * *", "minutes field '61': 61 is outside 0-59"},
      {"* 24 * * *", "hours field '24': 24 is outside 0-23"},
      {"0 0 0 * * *", "day-of-month field '0': 0 is outside 1-31"},
      {"* * 32 * *", "day-of-month field '32': 32 is outside 1-31"},
      {"* * * 13 *", "month field '13': 13 is outside 1-12"},
      {"* * * * 8", "day-of-week field '8': 8 is outside 0-7"},
      {"60 * * * * * *", "seconds field '60': 60 is outside 0-59"},
      {"0 0 0 1 1 * 1969", "year field '1969': 1969 is outside 1970-2099"},
      {"0 0 0 1 1 * 2100", "year field '2100': 2100 is outside 1970-2099"},
      {"99999999999 * * * *", "minutes field '99999999999': 99999999999 is outside 0-59"},
      {"*/0 * * * *", "minutes field '*/0': the step must be at least 1"},
      {"*/x * * * *", "minutes field '*/x': step 'x' is not a number"},
      {"*/ * * * *", "minutes field '*/': step '' is not a number"},
      {"*/99999999999 * * * *", "minutes field '*/99999999999': step 99999999999 is too large"},
      {"1/2/3 * * * *", "minutes field '1/2/3': '1/2/3' has more than one '/'"},
      {"5-1 * * * *", "minutes field '5-1': range start 5 is after its end 1"},
      {"* * * * SAT-SUN", "day-of-week field 'SAT-SUN': range start 6 is after its end 0"},
      {"1- * * * *", "minutes field '1-': a value is missing"},
      {"-5 * * * *", "minutes field '-5': a value is missing"},
      {"1-2-3 * * * *", "minutes field '1-2-3': '2-3' is not a number"},
      {"1,,2 * * * *", "minutes field '1,,2': an item of the list is empty"},
      {"1, * * * *", "minutes field '1,': an item of the list is empty"},
      {"x * * * *", "minutes field 'x': 'x' is not a number"},
      {"MON * * * *", "minutes field 'MON': 'MON' is not a number"},
      {"* * * * JAN", "day-of-week field 'JAN': 'JAN' is not a number or a name"},
      {"* * * MONDAY *", "month field 'MONDAY': 'MONDAY' is not a number or a name"},
      {"? * * * *", "minutes field '?': '?' is allowed only in the day fields"},
      {"* * 1,? * *", "day-of-month field '1,?': '?' must be the whole field"},
      {"* * * * */2?", "day-of-week field '*/2?': step '2?' is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto parsed = parse_cron_schedule(c.expression);
    ASSERT_FALSE(parsed.has_value());
    // The full expected text is built from the unchanged expression, so any trimming of the echoed
    // expression would fail the leading-space case.
    EXPECT_EQ(parsed.error(), "Invalid cron expression '" + c.expression + "': " + c.error);
  }
}

// The strict parser takes no short forms, and its message has no "Invalid cron expression" prefix.
TEST(CronSchedule, ParseTakesExactlySevenFields) {
  const auto parsed = CronSchedule::parse("* * * * *");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "expected 7 fields, got 5");
}

// One search case: the instant searched from and the expected stored result.
struct NextCase {
  const char* name;
  std::string expression;
  std::string after;
  std::string next;  // stored form, or "none"
};

// The result is strictly after the given instant: a fraction of a second moves to the next whole
// second, and an exact match moves on. Offsets are read as instants, so 10:00+02:00 is 08:00 UTC,
// still before 09:30 that day. When both day fields are restricted, either one matching is enough.
// A field that covers every value, such as 1-31 or 0-6, counts as unrestricted, so the other field
// alone decides. Searches start no earlier than 1970, and 2000 counts as a leap year.
TEST(NextRunAfter, FindsTheFirstOccurrenceStrictlyAfter) {
  const std::vector<NextCase> cases = {
      {"every second, from a fraction", "* * * * * * *", "2025-03-01T09:30:00.512+00:00",
       "2025-03-01T09:30:01+00:00"},
      {"an exact match is not after itself", "* * * * * * *", "2025-03-01T09:30:00+00:00",
       "2025-03-01T09:30:01+00:00"},
      {"every five minutes", "*/5 * * * *", "2025-03-01T09:30:00.512+00:00", "2025-03-01T09:35:00+00:00"},
      {"six fields: 09:30 every day", "30 9 * * * *", "2025-03-01T09:30:00+00:00",
       "2025-03-02T09:30:00+00:00"},
      {"an offset is an instant", "30 9 * * * *", "2025-03-01T10:00:00+02:00", "2025-03-01T09:30:00+00:00"},
      {"list of hours", "0 8,12,18 * * *", "2025-03-01T12:00:00+00:00", "2025-03-01T18:00:00+00:00"},
      {"range of hours wraps to the next day", "0 9-17 * * *", "2025-03-01T17:30:00+00:00",
       "2025-03-02T09:00:00+00:00"},
      {"range with a step", "0 9-17/4 * * *", "2025-03-01T13:00:00+00:00", "2025-03-01T17:00:00+00:00"},
      {"start with a step", "10/20 * * * *", "2025-03-01T09:50:00+00:00", "2025-03-01T10:10:00+00:00"},
      {"list of seconds", "15,45 * * * * * *", "2025-03-01T09:30:16+00:00", "2025-03-01T09:30:45+00:00"},
      {"month names", "0 0 1 jan,Jul *", "2025-03-01T00:00:00+00:00", "2025-07-01T00:00:00+00:00"},
      {"month range into the next year", "0 0 1 FEB-APR *", "2025-04-02T00:00:00+00:00",
       "2026-02-01T00:00:00+00:00"},
      {"month name with a step", "0 0 1 JAN/3 *", "2025-04-02T00:00:00+00:00", "2025-07-01T00:00:00+00:00"},
      {"weekdays from a Saturday", "0 12 ? * MON-FRI", "2025-03-01T00:00:00+00:00",
       "2025-03-03T12:00:00+00:00"},
      {"Sunday as 7", "0 0 * * 7", "2025-03-01T00:00:00+00:00", "2025-03-02T00:00:00+00:00"},
      {"Sunday as 0", "0 0 * * 0", "2025-03-01T00:00:00+00:00", "2025-03-02T00:00:00+00:00"},
      {"a week-day step ends on Saturday", "0 0 * * 1/2", "2025-03-07T00:00:00+00:00",
       "2025-03-10T00:00:00+00:00"},
      {"both day fields restricted: either (week day first)", "0 0 13 * FRI", "2025-03-01T00:00:00+00:00",
       "2025-03-07T00:00:00+00:00"},
      {"both day fields restricted: either (month day first)", "0 0 13 * FRI", "2025-03-12T00:00:00+00:00",
       "2025-03-13T00:00:00+00:00"},
      {"a day of month that allows every day leaves the week day alone", "0 0 1-31 * FRI",
       "2025-03-02T00:00:00+00:00", "2025-03-07T00:00:00+00:00"},
      {"a week day that allows every day leaves the day of month alone", "0 0 13 * 0-6",
       "2025-03-01T00:00:00+00:00", "2025-03-13T00:00:00+00:00"},
      {"? leaves the week day alone", "0 0 ? * FRI", "2025-03-08T00:00:00+00:00",
       "2025-03-14T00:00:00+00:00"},
      {"the 31st skips short months", "0 0 31 * *", "2025-04-01T00:00:00+00:00", "2025-05-31T00:00:00+00:00"},
      {"last second of the year", "* * * * * * *", "2025-12-31T23:59:59+00:00", "2026-01-01T00:00:00+00:00"},
      {"29 February waits for a leap year", "0 0 29 2 *", "2025-03-01T00:00:00+00:00",
       "2028-02-29T00:00:00+00:00"},
      {"29 February in a leap year", "0 0 29 2 *", "2024-02-28T12:00:00+00:00", "2024-02-29T00:00:00+00:00"},
      {"2000 was a leap year", "0 0 29 2 *", "1999-01-01T00:00:00+00:00", "2000-02-29T00:00:00+00:00"},
      {"one year", "0 0 0 1 1 * 2030", "2025-03-01T00:00:00+00:00", "2030-01-01T00:00:00+00:00"},
      {"year range with a step", "0 0 12 1 6 * 2026-2030/2", "2026-06-01T12:00:00+00:00",
       "2028-06-01T12:00:00+00:00"},
      {"six fields with a year", "30 9 * * * 2026", "2025-03-01T00:00:00+00:00", "2026-01-01T09:30:00+00:00"},
      {"before 1970 the search starts in 1970", "0 0 1 1 *", "1960-05-05T00:00:00+00:00",
       "1970-01-01T00:00:00+00:00"},
      {"the last year", "0 0 0 31 12 * *", "2099-01-01T00:00:00+00:00", "2099-12-31T00:00:00+00:00"},
  };
  // Each case goes through `next_text`, so parse failures and absent results show as text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_text(c.expression, c.after), c.next);
  }
}

// Impossible dates such as 30 February end in "none" rather than an endless search. 2096 is the
// last leap year before the 2100 bound, and nothing follows the final second of 2099.
TEST(NextRunAfter, IsAbsentWhenNoOccurrenceIsLeft) {
  const std::vector<NextCase> cases = {
      {"only years in the past", "0 0 0 1 1 * 2020", "2025-03-01T00:00:00+00:00", "none"},
      {"after the last occurrence", "0 0 0 1 1 * 2030", "2030-01-01T00:00:00+00:00", "none"},
      {"30 February never comes", "0 0 30 2 *", "2025-03-01T00:00:00+00:00", "none"},
      {"31 in 30-day months never comes", "0 0 31 4,6,9,11 *", "2025-03-01T00:00:00+00:00", "none"},
      {"no leap day is left before 2100", "0 0 29 2 *", "2096-03-01T00:00:00+00:00", "none"},
      {"past the last year", "* * * * *", "2099-12-31T23:59:59+00:00", "none"},
      {"far past the last year", "* * * * *", "2250-01-01T00:00:00+00:00", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_text(c.expression, c.after), c.next);
  }
}

// Seconds 0, minutes 0, 20 and 40, hours 9 and 10 make six runs a day, and the seventh run lands
// on the next day at 09:00.
TEST(NextRunAfter, WalksEveryOccurrenceOfADayInOrder) {
  // Each occurrence, fed back, gives the next one: nothing skipped or repeated.
  const auto schedule = parse_cron_schedule("0 */20 9-10 * * * *").value();
  std::vector<std::string> seen;
  // Starting a nanosecond before 09:00 makes 09:00 itself the first result.
  std::optional<time::UtcTime> next = at("2025-03-01T08:59:59.999999999+00:00");
  for (int i = 0; i < 7; ++i) {
    // Each result is fed back as the next starting instant; the strict "after" is what keeps a run
    // from repeating.
    next = next_run_after(schedule, *next);
    ASSERT_TRUE(next.has_value());
    seen.push_back(time::format_rfc3339_store(*next));
  }
  const std::vector<std::string> expected = {
      "2025-03-01T09:00:00+00:00", "2025-03-01T09:20:00+00:00", "2025-03-01T09:40:00+00:00",
      "2025-03-01T10:00:00+00:00", "2025-03-01T10:20:00+00:00", "2025-03-01T10:40:00+00:00",
      "2025-03-02T09:00:00+00:00",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace zyr::jobs
