/*
 * Parses seven-field cron expressions (seconds, minutes, hours, day of month, month, day of week,
 * year) and finds the next matching whole second after an instant. Each field's comma list is
 * parsed item by item into a bitset indexed from the field's minimum, then folded into fixed-width
 * masks where bit v means value v; years stay a bitset. next_after starts one second past the
 * instant and repeats settle_date then settle_time, each of which either accepts the candidate or
 * moves it to the next possible value or the start of the next larger unit, until both accept or
 * the year passes kLastYear. parse_cron_schedule widens five- and six-field forms to seven first.
 */
#include "jobs/cron.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/out_of_memory.hpp"
#include "util/text.hpp"

namespace zyr::jobs {
namespace {

constexpr std::size_t kFieldCount = 7;
// day_matches compares the mask with this to tell a field that covers every day (`*`, `?` or
// `1-31`) from a restricted one.
constexpr std::uint32_t kAllDaysOfMonth = 0xFFFFFFFEu;  // bits 1-31
constexpr std::uint8_t kAllDaysOfWeek = 0x7F;           // bits 0-6

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldSpec {
  std::string_view name;
  unsigned min;   // smallest accepted value
  unsigned max;   // largest accepted value
  unsigned last;  // where `*` and `a/s` end (below max only for the day of week, whose 7 repeats 0)
  const std::string_view* names = nullptr;  // names[i] stands for min + i
  std::size_t name_count = 0;
  bool allows_any = false;  // `?` as the whole field
};

// The order matches the fields' order in the expression; parse indexes both by the same position
// and reads its masks by it.
constexpr std::array<FieldSpec, kFieldCount> kFields = {{
    {"seconds", 0, 59, 59},
    {"minutes", 0, 59, 59},
    {"hours", 0, 23, 23},
    {"day-of-month", 1, 31, 31, nullptr, 0, true},
    {"month", 1, 12, 12, kMonthNames.data(), kMonthNames.size()},
    {"day-of-week", 0, 7, 6, kWeekdayNames.data(), kWeekdayNames.size(), true},
    {"year", CronSchedule::kFirstYear, CronSchedule::kLastYear, CronSchedule::kLastYear},
}};

// Bit (v - spec.min) is set when value v matches; wide enough for the years.
using FieldBits = std::bitset<CronSchedule::kLastYear - CronSchedule::kFirstYear + 1>;
using Parsed = std::expected<unsigned, std::string>;

// ASCII-only case folding, so "jan", "Jan" and "JAN" all name month 1.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Empty text is not all digits, so an empty step such as `5/` is reported as not a number.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Numbers are checked against min..max rather than last, so a day of week of 7 is accepted; names
// map by index, e.g. "MAR" gives 1 + 2 = 3 and "WED" gives 0 + 3 = 3.
Parsed parse_value(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) return std::unexpected(std::string("a value is missing"));
  if (text == "?") {
    return std::unexpected(std::string(spec.allows_any ? "'?' must be the whole field"
                                                       : "'?' is allowed only in the day fields"));
  }
  if (all_digits(text)) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too many for unsigned make from_chars fail, which reads as outside the range as well.
    if (ec != std::errc() || value < spec.min || value > spec.max) {
      return std::unexpected(fmt::format("{} is outside {}-{}", text, spec.min, spec.max));
    }
    return value;
  }
  for (std::size_t i = 0; i < spec.name_count; ++i) {
    if (equals_ignoring_ascii_case(text, spec.names[i])) return spec.min + static_cast<unsigned>(i);
  }
  if (spec.name_count == 0) return std::unexpected(fmt::format("'{}' is not a number", text));
  return std::unexpected(fmt::format("'{}' is not a number or a name", text));
}

// No upper bound beyond fitting in unsigned: a step wider than the range sets only its first
// value.
Parsed parse_step(std::string_view text) {
  if (!all_digits(text)) return std::unexpected(fmt::format("step '{}' is not a number", text));
  unsigned step = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), step);
  if (ec != std::errc()) return std::unexpected(fmt::format("step {} is too large", text));
  if (step == 0) return std::unexpected(std::string("the step must be at least 1"));
  return step;
}

// One list item: *, n, a-b, */s, a/s or a-b/s. Sets its values in `bits`.
std::expected<void, std::string> parse_item(std::string_view item, const FieldSpec& spec, FieldBits& bits) {
  // An empty item comes from ",,", a leading comma or a trailing comma.
  if (item.empty()) return std::unexpected(std::string("an item of the list is empty"));
  std::string_view base = item;
  std::optional<std::string_view> step_text;
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    step_text = item.substr(slash + 1);
    if (step_text->find('/') != std::string_view::npos) {
      return std::unexpected(fmt::format("'{}' has more than one '/'", item));
    }
  }

  // `*` keeps these defaults, min to last, with or without a step.
  unsigned low = spec.min;
  unsigned high = spec.last;
  if (base != "*") {
    const auto dash = base.find('-');
    const auto first = parse_value(base.substr(0, dash), spec);
    if (!first) return std::unexpected(first.error());
    low = *first;
    // 7 names Sunday, which starts the week that a step walks: 7/2 is 0/2.
    if (step_text && dash == std::string_view::npos && low > spec.last) low = spec.min;
    // With a step, a single start runs to last, e.g. minutes `5/15` sets 5, 20, 35 and 50; without
    // one a lone value is its own range.
    high = step_text ? spec.last : low;
    if (dash != std::string_view::npos) {
      const auto second = parse_value(base.substr(dash + 1), spec);
      if (!second) return std::unexpected(second.error());
      // A range may end at max, so day of week `5-7` sets 5, 6 and 7; parse folds the 7 into
      // Sunday.
      high = *second;
      if (low > high) return std::unexpected(fmt::format("range start {} is after its end {}", low, high));
    }
  }

  unsigned step = 1;
  if (step_text) {
    const auto parsed = parse_step(*step_text);
    if (!parsed) return std::unexpected(parsed.error());
    step = *parsed;
  }
  // 64-bit so that a large step cannot wrap around past `high`.
  for (std::uint64_t v = low; v <= high; v += step) bits.set(static_cast<std::size_t>(v - spec.min));
  return {};
}

std::expected<FieldBits, std::string> parse_field(std::string_view text, const FieldSpec& spec) {
  FieldBits bits;
  // `?` is accepted only as a whole day field and sets every value from min to last, which makes
  // that field unrestricted in day_matches.
  if (text == "?" && spec.allows_any) {
    for (unsigned v = spec.min; v <= spec.last; ++v) bits.set(v - spec.min);
    return bits;
  }
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    // A npos length takes the rest of the text as the last item. All items OR into the same bits,
    // so overlapping or repeated items are harmless.
    const std::string_view item = text.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
    if (auto done = parse_item(item, spec, bits); !done) return std::unexpected(std::move(done.error()));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return bits;
}

template <typename Mask>
Mask to_mask(const FieldBits& bits, const FieldSpec& spec) {
  Mask mask = 0;
  for (unsigned v = spec.min; v <= spec.max; ++v) {
    if (bits.test(v - spec.min)) mask |= static_cast<Mask>(Mask{1} << v);
  }
  return mask;
}

// The smallest value at or after `from` (and at most `max`) whose bit is set.
template <typename Mask>
std::optional<unsigned> first_at_or_after(Mask mask, unsigned from, unsigned max) {
  // Checked before the shift, so a candidate one past its range (hour 24, minute 60) finds nothing
  // and the caller carries into the unit above.
  if (from > max) return std::nullopt;
  const Mask rest = static_cast<Mask>(mask >> from);
  if (rest == 0) return std::nullopt;
  // countr_zero gives the distance to the next set bit: hours {3, 15} from 4 leave lowest bit 11
  // in `rest`, so the value is 15.
  const unsigned value = from + static_cast<unsigned>(std::countr_zero(rest));
  if (value > max) return std::nullopt;
  return value;
}

// Leap years come from std::chrono: February is 29 days in 2024 and 28 in 2023.
unsigned days_in_month(int year, unsigned month) {
  using namespace std::chrono;
  const year_month_day_last last{std::chrono::year{year}, month_day_last{std::chrono::month{month}}};
  return static_cast<unsigned>(last.day());
}

}  // namespace

// Needs exactly seven white-space separated fields; a field's error is prefixed with the field's
// name and its text.
std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view seven_fields) {
  return or_out_of_memory(
      [&]() -> std::expected<CronSchedule, std::string> {
        const std::vector<std::string_view> fields = text::split_white_space(seven_fields);
        if (fields.size() != kFieldCount) {
          return std::unexpected(fmt::format("expected {} fields, got {}", kFieldCount, fields.size()));
        }
        std::array<FieldBits, kFieldCount> parsed;
        for (std::size_t i = 0; i < kFieldCount; ++i) {
          auto bits = parse_field(fields[i], kFields[i]);
          if (!bits)
            return std::unexpected(
                fmt::format("{} field '{}': {}", kFields[i].name, fields[i], bits.error()));
          parsed[i] = *bits;
        }
        CronSchedule schedule;
        schedule.seconds_ = to_mask<std::uint64_t>(parsed[0], kFields[0]);
        schedule.minutes_ = to_mask<std::uint64_t>(parsed[1], kFields[1]);
        schedule.hours_ = to_mask<std::uint32_t>(parsed[2], kFields[2]);
        schedule.days_of_month_ = to_mask<std::uint32_t>(parsed[3], kFields[3]);
        schedule.months_ = to_mask<std::uint16_t>(parsed[4], kFields[4]);
        // 7 is a second name for Sunday.
        const auto week = to_mask<std::uint16_t>(parsed[5], kFields[5]);
        // Bit 7 shifted down by 7 lands on bit 0, so `5-7` becomes {5, 6, 0} and the mask holds
        // days 0 to 6 only.
        schedule.days_of_week_ = static_cast<std::uint8_t>((week | (week >> 7)) & kAllDaysOfWeek);
        schedule.years_ = parsed[6];
        return schedule;
      },
      [] { return std::unexpected(std::string("out of memory")); });
}

// c_encoding numbers Sunday 0. When both day fields are restricted either one matching is enough,
// e.g. day of month 1 and MON match every 1st and every Monday; when one covers every day, both
// must match, which reduces to the other.
bool CronSchedule::day_matches(int year, unsigned month, unsigned day) const {
  using namespace std::chrono;
  const unsigned weekday_number = weekday{
      sys_days{std::chrono::year{year} / std::chrono::month{month} /
               std::chrono::day{day}}}.c_encoding();
  const bool by_month = ((days_of_month_ >> day) & 1u) != 0;
  const bool by_week = ((days_of_week_ >> weekday_number) & 1u) != 0;
  if (days_of_month_ != kAllDaysOfMonth && days_of_week_ != kAllDaysOfWeek) return by_month || by_week;
  return by_month && by_week;
}

// A field may run one past its range (month 13, hour 24, ...): the step that
// looks at it then finds no match and carries into the unit above.
struct CronSchedule::Candidate {
  int year;
  unsigned month, day, hour, minute, second;

  // The first whole second strictly after `after`.
  static Candidate first_after(time::UtcTime after) {
    using namespace std::chrono;
    // In whole seconds (64-bit), so the step past `after` cannot overflow.
    const sys_seconds start = floor<seconds>(after) + seconds{1};
    // start is split into its day and the time since that day's midnight, which hh_mm_ss breaks
    // into hours, minutes and seconds.
    const sys_days start_day = floor<days>(start);
    const year_month_day date{start_day};
    const hh_mm_ss clock{start - start_day};
    return {static_cast<int>(date.year()),
            static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day()),
            static_cast<unsigned>(clock.hours().count()),
            static_cast<unsigned>(clock.minutes().count()),
            static_cast<unsigned>(clock.seconds().count())};
  }

  // Called only on a settled candidate, whose fields are all within range.
  time::UtcTime instant() const {
    using namespace std::chrono;
    const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return time::UtcTime{date + hours{hour} + minutes{minute} + seconds{second}};
  }

  // Moving to a unit starts it at its first instant.
  void start_year(int to) { *this = {to, 1, 1, 0, 0, 0}; }
  // May be given 13; settle_date then finds no month at or after it and moves to the next year.
  void start_month(unsigned to) { *this = {year, to, 1, 0, 0, 0}; }
  void start_day(unsigned to) { *this = {year, month, to, 0, 0, 0}; }
  void start_hour(unsigned to) { *this = {year, month, day, to, 0, 0}; }
  void start_minute(unsigned to) { *this = {year, month, day, hour, to, 0}; }
};

// Returning false means the candidate was moved forward and the caller's loop restarts from the
// year checks. The caller keeps the year within kFirstYear..kLastYear, so the bit index is in
// range.
bool CronSchedule::settle_date(Candidate& at) const {
  if (!years_.test(static_cast<std::size_t>(at.year - kFirstYear))) {
    at.start_year(at.year + 1);
    return false;
  }
  const auto month = first_at_or_after(months_, at.month, 12);
  if (!month) {
    at.start_year(at.year + 1);
    return false;
  }
  // Moving to a later month resets day and time; staying in the same month keeps them.
  if (*month != at.month) at.start_month(*month);
  // Taken after any month change, so the day walk stops at the month's real last day: a
  // day-of-month 31 in April runs out at 30 and carries to May.
  const unsigned month_days = days_in_month(at.year, at.month);
  while (at.day <= month_days && !day_matches(at.year, at.month, at.day)) at.start_day(at.day + 1);
  if (at.day > month_days) {
    at.start_month(at.month + 1);
    return false;
  }
  return true;
}

// Same scheme for the time of day; running out of hours moves to the next day, which settle_date
// checks on the next pass, including a day past the month's end.
bool CronSchedule::settle_time(Candidate& at) const {
  const auto hour = first_at_or_after(hours_, at.hour, 23);
  if (!hour) {
    at.start_day(at.day + 1);
    return false;
  }
  if (*hour != at.hour) at.start_hour(*hour);
  const auto minute = first_at_or_after(minutes_, at.minute, 59);
  if (!minute) {
    at.start_hour(at.hour + 1);
    return false;
  }
  if (*minute != at.minute) at.start_minute(*minute);
  const auto second = first_at_or_after(seconds_, at.second, 59);
  if (!second) {
    at.start_minute(at.minute + 1);
    return false;
  }
  // The last unit, so only the second itself is set and nothing below it needs a reset.
  at.second = *second;
  return true;
}

// A schedule whose dates never exist, such as day 30 of February, walks every year to kLastYear
// and returns none.
std::optional<time::UtcTime> CronSchedule::next_after(time::UtcTime after) const {
  Candidate at = Candidate::first_after(after);
  // Each pass either returns or moves the candidate forward to the start of the
  // next possible unit (the next matching value, or one past the unit that has
  // none left), so the loop ends after at most a few passes per day of the
  // search, and only a few per year for years and months that do not match.
  while (true) {
    // A candidate before kFirstYear would index years_ below zero, so it jumps to the first
    // instant of kFirstYear.
    if (at.year < kFirstYear) at.start_year(kFirstYear);
    if (at.year > kLastYear) return std::nullopt;
    if (settle_date(at) && settle_time(at)) return at.instant();
  }
}

// A parsed schedule may still match nothing, e.g. day of month 31, month 2 and day of week `?`.
bool CronSchedule::has_occurrence() const {
  // The search starts at kFirstYear, the epoch's year, for any earlier instant.
  return next_after(time::UtcTime{} - std::chrono::seconds{1}).has_value();
}

std::expected<CronSchedule, std::string> parse_cron_schedule(std::string_view expression) {
  return or_out_of_memory(
      [&]() -> std::expected<CronSchedule, std::string> {
        // Counts with the same splitter parse uses, so the two counts agree.
        const std::size_t count = text::split_white_space(expression).size();
        std::string normalised;
        switch (count) {
          case 5:
            normalised = fmt::format("0 {} *", expression);
            break;
          case 6:
            normalised = fmt::format("0 {}", expression);
            break;
          case 7:
            normalised = std::string(expression);
            break;
          default:
            return std::unexpected(fmt::format("Expected 5-7 cron fields, got {}", count));
        }
        auto schedule = CronSchedule::parse(normalised);
        if (!schedule)
          return std::unexpected(
              fmt::format("Invalid cron expression '{}': {}", expression, schedule.error()));
        return *schedule;
      },
      [] { return std::unexpected(std::string("Invalid cron expression: out of memory")); });
}

std::optional<time::UtcTime> next_run_after(const CronSchedule& schedule, time::UtcTime after) {
  return schedule.next_after(after);
}

// A parse failure and a schedule with no later run both give nullopt; a run found is formatted for
// the store.
std::optional<std::string> next_run_at_after(std::string_view schedule, time::UtcTime after) {
  const auto parsed = parse_cron_schedule(schedule);
  if (!parsed) return std::nullopt;
  const auto next = next_run_after(*parsed, after);
  if (!next) return std::nullopt;
  return time::format_rfc3339_store(*next);
}

}  // namespace zyr::jobs
