#pragma once
// The cron poll's schedules, parsed once per schedule text rather than once
// per job and poll.
//
// A schedule text always parses to the same schedule (or the same error), so
// an entry stays right for as long as some job stores that text; a job whose
// schedule changes simply looks up another text. An entry that no job asked
// for during a poll is dropped when the poll ends, and at most `capacity`
// texts are kept: beyond that a text is parsed at each look-up, as if nothing
// were cached. Per poll an entry also keeps the two next occurrences after
// the poll's `now` that the clock-step test compares a stored next run with.
//
// Not thread-safe: one poll at a time uses it, from whichever thread runs the
// poll.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jobs/cron.hpp"
#include "util/time.hpp"

namespace zyr::jobs {

// What a poll needs from one schedule text.
struct CachedSchedule {
  // parse_cron_schedule of the text, with its error text.
  std::expected<CronSchedule, std::string> schedule = std::unexpected(std::string());
  // Whether the schedule has an occurrence at all (false for 30 February).
  bool fires = false;
  // The poll's `now` that `first` and `latest` were computed for.
  std::optional<time::UtcTime> computed_for;
  // The first occurrence after `now`; absent when none is left.
  std::optional<time::UtcTime> first;
  // The latest next run that a clock running as this one could have stored:
  // the second occurrence after `now`, or `first` when it is the last one.
  std::optional<time::UtcTime> latest;
};

class ScheduleCache final {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit ScheduleCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The entry of `text`, its occurrences computed for `now` (a parsed
  // schedule that fires). Valid until the next look-up or end_poll.
  const CachedSchedule& look_up(std::string_view text, time::UtcTime now);

  // Drops the entries that no look-up asked for since the previous end_poll.
  void end_poll();

  // How many texts are kept.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    CachedSchedule cached;
    bool used = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  static void fill(CachedSchedule& cached, std::string_view text);
  static void compute_for(CachedSchedule& cached, time::UtcTime now);

  std::size_t capacity_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
  // The entry of a text that found the cache full.
  CachedSchedule uncached_;
};

}  // namespace zyr::jobs
