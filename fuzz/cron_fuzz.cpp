// libFuzzer entry for cron schedules, which come with every job the dashboard
// lists. Any input must fail with a message or give a schedule whose
// occurrences are sound: strictly later than the instant asked about, on a
// whole second, found again when asked from just before them, and present
// exactly when the schedule says it has one.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jobs/cron.hpp"
#include "util/time.hpp"

namespace {

using namespace std::chrono;
using zyr::time::UtcTime;

constexpr UtcTime instant(year_month_day date, nanoseconds time_of_day) {
  return UtcTime(sys_days(date).time_since_epoch() + time_of_day);
}

// An instant from 1960 to 2110 that depends on every byte of the input, so
// that the search starts from many places (FNV-1a).
UtcTime instant_of(std::string_view text) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  const UtcTime first = instant(1960y / 1 / 1, {});
  const auto span_ns = static_cast<std::uint64_t>((instant(2110y / 1 / 1, {}) - first).count());
  return first + nanoseconds(static_cast<std::int64_t>(hash % span_ns));
}

void check_next(const zyr::jobs::CronSchedule& schedule, UtcTime after) {
  const auto next = zyr::jobs::next_run_after(schedule, after);
  if (!next) return;
  if (*next <= after || next->time_since_epoch() % seconds(1) != nanoseconds(0)) __builtin_trap();
  const auto again = zyr::jobs::next_run_after(schedule, *next - nanoseconds(1));
  if (!again || *again != *next) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto schedule = zyr::jobs::parse_cron_schedule(text);
  if (!schedule) {
    if (schedule.error().empty()) __builtin_trap();
    return 0;
  }
  const UtcTime before_first_year = instant(1969y / 12 / 31, hours(23) + minutes(59) + seconds(59));
  if (zyr::jobs::next_run_after(*schedule, before_first_year).has_value() != schedule->has_occurrence()) {
    __builtin_trap();
  }
  const std::array<UtcTime, 4> afters = {
      before_first_year,
      instant(2026y / 1 / 31, hours(12) + milliseconds(250)),
      instant(2099y / 12 / 31, hours(23) + minutes(59) + seconds(58)),
      instant_of(text),
  };
  for (const UtcTime after : afters) check_next(*schedule, after);
  return 0;
}
