/*
 * Parses each schedule text once and keeps it across polls, recomputing its next occurrences only
 * when `now` changes; end_poll drops texts that no look-up used since the previous end_poll.
 */
#include "jobs/cron_schedule_cache.hpp"

#include <utility>

namespace zyr::jobs {

const CachedSchedule& ScheduleCache::look_up(std::string_view text, time::UtcTime now) {
  auto found = entries_.find(text);
  if (found == entries_.end()) {
    // When full, the text goes into the one shared uncached_ entry, which the next such look-up
    // overwrites.
    if (entries_.size() >= capacity_) {
      fill(uncached_, text);
      compute_for(uncached_, now);
      return uncached_;
    }
    found = entries_.emplace(std::string(text), Entry{}).first;
    fill(found->second.cached, text);
  }
  found->second.used = true;
  compute_for(found->second.cached, now);
  return found->second.cached;
}

void ScheduleCache::end_poll() {
  // Erase first, then clear the flags, so the surviving entries start the next poll unmarked.
  std::erase_if(entries_, [](const auto& entry) { return !entry.second.used; });
  for (auto& entry : entries_) entry.second.used = false;
}

void ScheduleCache::fill(CachedSchedule& cached, std::string_view text) {
  cached.schedule = parse_cron_schedule(text);
  cached.fires = cached.schedule && cached.schedule->has_occurrence();
  cached.computed_for.reset();
}

void ScheduleCache::compute_for(CachedSchedule& cached, time::UtcTime now) {
  if (!cached.fires || cached.computed_for == now) return;
  cached.first = next_run_after(*cached.schedule, now);
  // The occurrence after first; when first is the last one, latest falls back to first.
  cached.latest = cached.first ? next_run_after(*cached.schedule, *cached.first).value_or(*cached.first)
                               : std::optional<time::UtcTime>();
  cached.computed_for = now;
}

}  // namespace zyr::jobs
