#include "util/time.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/out_of_memory.hpp"

namespace zyr::time {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// The calendar fields of an instant, with the fraction as nanoseconds in
// [0, 1e9). Flooring keeps the fraction and the time of day non-negative for
// instants before 1970, so 1969-12-31T23:59:59.5 prints ".5", not ".-5". The
// day is found in whole seconds: in nanoseconds the day's start can lie
// before the earliest UtcTime.
struct Broken {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> clock;
  std::int64_t fraction_ns;
};

Broken break_down(UtcTime t) {
  // By hand: std::chrono::floor would compare in nanoseconds and overflow
  // for the earliest instants.
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t whole = ns / 1'000'000'000;
  std::int64_t fraction = ns % 1'000'000'000;
  if (fraction < 0) {
    whole -= 1;
    fraction += 1'000'000'000;
  }
  const std::chrono::sys_seconds second{std::chrono::seconds{whole}};
  const auto day = std::chrono::floor<days>(second);
  return Broken{std::chrono::year_month_day{day}, std::chrono::hh_mm_ss{second - day}, fraction};
}

std::string format_seconds(const Broken& b) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(b.date.year()),
                     static_cast<unsigned>(b.date.month()), static_cast<unsigned>(b.date.day()),
                     b.clock.hours().count(), b.clock.minutes().count(), b.clock.seconds().count());
}

// A cursor over the text being parsed. Each step returns false after recording
// what is wrong; only the first failure is kept.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[pos_];
  }
  void advance() { ++pos_; }

  // Exactly `count` decimal digits as a number.
  bool digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      const auto c = peek();
      if (!c) return fail("premature end of input");
      if (*c < '0' || *c > '9') return fail("expected a digit");
      out = out * 10 + (*c - '0');
      advance();
    }
    return true;
  }

  bool literal(char wanted) {
    const auto c = peek();
    if (!c) return fail("premature end of input");
    if (*c != wanted) return fail(fmt::format("expected '{}'", wanted));
    advance();
    return true;
  }

  bool fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("invalid RFC 3339 date-time: {}", what);
    return false;
  }
  std::string take_error() { return std::move(error_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t fraction_ns = 0;
  int offset_minutes = 0;  // local time minus UTC
};

std::chrono::year_month_day date_of(const Fields& f) {
  return std::chrono::year_month_day{std::chrono::year{f.year},
                                     std::chrono::month{static_cast<unsigned>(f.month)},
                                     std::chrono::day{static_cast<unsigned>(f.day)}};
}

// full-date, RFC 3339 section 5.6.
bool parse_date(Parser& p, Fields& f) {
  if (!p.digits(4, f.year) || !p.literal('-') || !p.digits(2, f.month) || !p.literal('-') ||
      !p.digits(2, f.day)) {
    return false;
  }
  if (f.month < 1 || f.month > 12) return p.fail("month out of range");
  // year_month_day::ok() knows the month lengths and the Gregorian leap years.
  if (!date_of(f).ok()) return p.fail("day out of range");
  return true;
}

// time-secfrac: one or more digits; those past nanoseconds are dropped.
bool parse_fraction(Parser& p, Fields& f) {
  int count = 0;
  for (auto c = p.peek(); c && *c >= '0' && *c <= '9'; c = p.peek()) {
    if (count < 9) f.fraction_ns = f.fraction_ns * 10 + (*c - '0');
    ++count;
    p.advance();
  }
  if (count == 0) return p.fail(p.at_end() ? "premature end of input" : "expected a digit");
  for (int i = count; i < 9; ++i) f.fraction_ns *= 10;
  return true;
}

// time-offset: "Z" / "z" / ("+" / "-") time-hour ":" time-minute.
bool parse_offset(Parser& p, Fields& f) {
  const auto c = p.peek();
  if (!c) return p.fail("premature end of input");
  if (*c == 'Z' || *c == 'z') {
    p.advance();
    return true;
  }
  if (*c != '+' && *c != '-') return p.fail("expected a time offset");
  const int sign = *c == '-' ? -1 : 1;
  p.advance();
  int hours = 0, minutes = 0;
  if (!p.digits(2, hours) || !p.literal(':') || !p.digits(2, minutes)) return false;
  if (hours > 23) return p.fail("offset hour out of range");
  if (minutes > 59) return p.fail("offset minute out of range");
  f.offset_minutes = sign * (hours * 60 + minutes);
  return true;
}

// full-time: partial-time time-offset.
bool parse_time(Parser& p, Fields& f) {
  if (!p.digits(2, f.hour) || !p.literal(':') || !p.digits(2, f.minute) || !p.literal(':') ||
      !p.digits(2, f.second)) {
    return false;
  }
  if (f.hour > 23) return p.fail("hour out of range");
  if (f.minute > 59) return p.fail("minute out of range");
  if (f.second > 60) return p.fail("second out of range");
  if (p.peek() == '.') {
    p.advance();
    if (!parse_fraction(p, f)) return false;
  }
  return parse_offset(p, f);
}

bool parse_date_time(Parser& p, Fields& f) {
  if (!parse_date(p, f)) return false;
  const auto separator = p.peek();
  if (!separator) return p.fail("premature end of input");
  if (*separator != 'T' && *separator != 't' && *separator != ' ') return p.fail("expected 'T' or a space");
  p.advance();
  if (!parse_time(p, f)) return false;
  if (!p.at_end()) return p.fail("unexpected characters after the time offset");
  return true;
}

// The UTC instant of the fields; false when it lies outside what UtcTime
// holds (about 1677 to 2262).
bool to_instant(const Fields& f, UtcTime& out) {
  const std::chrono::sys_days day{date_of(f)};
  // A leap second (60) is simply the instant one second after hh:mm:59.
  const std::int64_t local_seconds = std::int64_t{day.time_since_epoch().count()} * 86400 +
                                     std::int64_t{f.hour} * 3600 + std::int64_t{f.minute} * 60 + f.second;
  std::int64_t utc_seconds = local_seconds - std::int64_t{f.offset_minutes} * 60;
  std::int64_t fraction = f.fraction_ns;
  // Before 1970 borrow the fraction from the next second, so that the
  // earliest UtcTime does not overflow on the way.
  if (utc_seconds < 0 && fraction > 0) {
    utc_seconds += 1;
    fraction -= 1'000'000'000;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(utc_seconds, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, fraction, &ns)) {
    return false;
  }
  out = UtcTime{nanoseconds{ns}};
  return true;
}

}  // namespace

UtcTime now_utc() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339_store(UtcTime t) {
  const Broken b = break_down(t);
  if (b.fraction_ns == 0) return format_seconds(b) + "+00:00";
  if (b.fraction_ns % 1'000'000 == 0)
    return fmt::format("{}.{:03}+00:00", format_seconds(b), b.fraction_ns / 1'000'000);
  if (b.fraction_ns % 1'000 == 0)
    return fmt::format("{}.{:06}+00:00", format_seconds(b), b.fraction_ns / 1'000);
  return fmt::format("{}.{:09}+00:00", format_seconds(b), b.fraction_ns);
}

std::string format_rfc3339_log(UtcTime t) {
  const Broken b = break_down(t);
  return fmt::format("{}.{:06}Z", format_seconds(b), b.fraction_ns / 1'000);
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  return or_out_of_memory(
      [&]() -> std::expected<UtcTime, std::string> {
        Parser p{text};
        Fields f;
        if (!parse_date_time(p, f)) return std::unexpected(p.take_error());
        UtcTime instant;
        if (!to_instant(f, instant)) {
          p.fail("date-time out of range");
          return std::unexpected(p.take_error());
        }
        return instant;
      },
      [] { return std::unexpected(std::string{"invalid RFC 3339 date-time: out of memory"}); });
}

}  // namespace zyr::time
