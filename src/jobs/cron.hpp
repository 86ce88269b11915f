#pragma once
// Cron schedules: parsing a job's `schedule` and finding its next occurrence.
//
// A schedule has seven fields, in this order:
//
//   field          values      names
//   seconds        0-59
//   minutes        0-59
//   hours          0-23
//   day of month   1-31        ? (any)
//   month          1-12        JAN-DEC
//   day of week    0-7         SUN-SAT, ? (any); 0 and 7 are both Sunday, 1 is Monday
//   year           1970-2099
//
// parse_cron_schedule also takes the shorter forms a job may store: five
// fields (minutes to day of week) get seconds 0 in front and any year behind;
// six fields get seconds 0 in front, so they stand for minutes to year.
//
// Syntax of one field: a comma-separated list of items, each of them
//   *        every value of the field
//   n        one value (a number, or a name where the field has names)
//   a-b      every value from a to b, both included; a must not be after b
//            (so a week-day range ending on Sunday ends on 7: FRI-7)
//   */s      every s-th value from the field's first one
//   a/s      every s-th value from a to the field's last one
//   a-b/s    every s-th value from a to b
// with a step s of 1 or more. Names are the three-letter English ones, in any
// case, and may stand wherever a number may (MON-FRI, JAN/3). `?` is allowed
// only as the whole day-of-month or day-of-week field and means the same as
// `*`. Fields are separated by runs of Unicode white space. For `*/s` and
// `a/s` the week ends on Saturday (6), so `1/2` is MON,WED,FRI, and `7/s`
// starts on Sunday as `0/s` does.
//
// Day of month and day of week: when both fields leave out some of their
// values, a day matches when either field matches it (`0 0 1 * MON` fires on
// the 1st and on every Monday); when one of them allows every value, the other
// decides alone. Every time is UTC.

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace zyr::jobs {

// A parsed schedule of seven fields; immutable, cheap to copy, safe to share
// between threads. Build it with parse_cron_schedule.
class CronSchedule final {
 public:
  static constexpr int kFirstYear = 1970;
  static constexpr int kLastYear = 2099;

  // Parses exactly seven fields (seconds ... year) in the syntax above. The
  // error is a message of ours naming the field and what is wrong with it, for
  // example "minutes field '61': 61 is outside 0-59".
  [[nodiscard]] static std::expected<CronSchedule, std::string> parse(std::string_view seven_fields);

  // The first instant strictly after `after` that the schedule matches; it
  // falls on a whole second. Absent when there is none up to the end of
  // kLastYear. The search advances field by field (year, month, day, hour,
  // minute, second), never instant by instant.
  std::optional<time::UtcTime> next_after(time::UtcTime after) const;

  // Whether any instant from kFirstYear to kLastYear matches; false for a
  // schedule such as 30 February, which never fires.
  bool has_occurrence() const;

  bool operator==(const CronSchedule&) const = default;

 private:
  // An instant of next_after's search, as calendar fields (cron.cpp).
  struct Candidate;

  CronSchedule() = default;
  bool day_matches(int year, unsigned month, unsigned day) const;
  // The steps of next_after, for a candidate within kFirstYear-kLastYear. Each
  // accepts the fields it looks at (true), possibly moved forward to their
  // next match, or moves the candidate to the start of the next unit that can
  // still match (false: search again from there).
  bool settle_date(Candidate& at) const;  // year, month, day
  bool settle_time(Candidate& at) const;  // hour, minute, second

  // Bit v is set when value v matches.
  std::uint64_t seconds_ = 0;
  std::uint64_t minutes_ = 0;
  std::uint32_t hours_ = 0;
  std::uint32_t days_of_month_ = 0;                // bits 1-31
  std::uint16_t months_ = 0;                       // bits 1-12
  std::uint8_t days_of_week_ = 0;                  // bits 0-6, Sunday 0
  std::bitset<kLastYear - kFirstYear + 1> years_;  // bit 0 is kFirstYear
};

// Normalises `expression` to seven fields and parses it: five fields become
// "0 " + expression + " *", six fields "0 " + expression, seven stay as they
// are; the expression's own spacing is kept. The field count is taken at runs
// of Unicode white space.
// Errors: "Expected 5-7 cron fields, got {}" (the count found) and
// "Invalid cron expression '{}': {}" (the expression unchanged, then the
// parser's message).
[[nodiscard]] std::expected<CronSchedule, std::string> parse_cron_schedule(std::string_view expression);

// The first occurrence of `schedule` strictly after `after`, on a whole second
// (an `after` with a sub-second part yields the next whole-second match after
// it); absent when the schedule has no later occurrence.
std::optional<time::UtcTime> next_run_after(const CronSchedule& schedule, time::UtcTime after);

// A job's next_run_at as it is stored: the first occurrence of the job's
// `schedule` text after `after`, in the store form of
// time::format_rfc3339_store; absent when the text is no schedule ("oneshot")
// or the schedule has no later occurrence.
std::optional<std::string> next_run_at_after(std::string_view schedule, time::UtcTime after);

}  // namespace zyr::jobs
