/*
 * Checks ScheduleCache against fresh computation: for every text and time, look_up must give what
 * parsing and next_run_after give, end_poll must drop texts a poll did not ask for, and past its
 * capacity texts are still answered but not kept. expect_fresh_answers makes each comparison.
 */
#include "jobs/cron_schedule_cache.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/utc_text.hpp"
#include "util/time.hpp"

namespace zyr::jobs {
namespace {

using zyr::testing::at;

std::optional<time::UtcTime> occurrence(const std::string& expression, time::UtcTime after) {
  // The parse result is unwrapped with value(), so only expressions that parse belong here.
  return next_run_after(parse_cron_schedule(expression).value(), after);
}

// What the entry must hold: the schedule's own answers, computed afresh.
void expect_fresh_answers(const CachedSchedule& cached, const std::string& text, time::UtcTime now) {
  const auto parsed = parse_cron_schedule(text);
  ASSERT_EQ(cached.schedule.has_value(), parsed.has_value());
  if (!parsed) {
    EXPECT_EQ(cached.schedule.error(), parsed.error());
    return;
  }
  EXPECT_EQ(*cached.schedule, *parsed);
  EXPECT_EQ(cached.fires, parsed->has_occurrence());
  if (!cached.fires) return;
  const auto first = next_run_after(*parsed, now);
  EXPECT_EQ(cached.first, first);
  const auto second = first ? next_run_after(*parsed, *first) : std::nullopt;
  EXPECT_EQ(cached.latest, second ? second : first);
}

TEST(ScheduleCache, GivesWhatParsingAndTheNextOccurrencesGiveForEachNow) {
  const std::vector<std::string> texts = {
      "*/5 * * * *",       // fires, two occurrences ahead
      "0 0 0 1 1 * 2026",  // its last occurrence ahead of the first now only
      "0 0 0 1 1 * 2020",  // used up
      "0 0 30 2 *",        // never fires
      "oneshot",           // no schedule
      "61 * * * *",        // a field out of range
  };
  const std::vector<time::UtcTime> nows = {at("2025-03-01T09:30:00.5+00:00"), at("2025-03-01T09:34:59+00:00"),
                                           at("2026-06-01T00:00:00+00:00")};
  ScheduleCache cache;
  for (const time::UtcTime now : nows) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      expect_fresh_answers(cache.look_up(text, now), text, now);
    }
    cache.end_poll();
  }
  // All six texts, failed parses included, keep an entry after polls that asked for each.
  EXPECT_EQ(cache.size(), texts.size());
  // Going back to the first now after later ones must still give that now's answer.
  EXPECT_EQ(cache.look_up("*/5 * * * *", nows[0]).first, occurrence("*/5 * * * *", nows[0]));
}

TEST(ScheduleCache, APollThatNoLongerAsksForATextDropsIt) {
  const time::UtcTime now = at("2025-03-01T09:30:00+00:00");
  ScheduleCache cache;
  (void)cache.look_up("*/5 * * * *", now);
  (void)cache.look_up("0 2 * * *", now);
  cache.end_poll();
  EXPECT_EQ(cache.size(), 2u);
  // The job of "0 2 * * *" now stores another schedule.
  (void)cache.look_up("*/5 * * * *", now);
  (void)cache.look_up("0 3 * * *", now);
  // The text no longer asked for is dropped and the newly asked one added, so the size stays two.
  cache.end_poll();
  EXPECT_EQ(cache.size(), 2u);
  cache.end_poll();
  // A poll that asked for nothing empties the cache.
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ScheduleCache, BeyondItsCapacityATextIsParsedAtEachLookUp) {
  const time::UtcTime now = at("2025-03-01T09:30:00+00:00");
  ScheduleCache cache(2);
  const std::vector<std::string> texts = {"*/5 * * * *", "0 2 * * *", "0 3 * * *", "bad", "0 4 * * *"};
  for (int poll = 0; poll < 2; ++poll) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      expect_fresh_answers(cache.look_up(text, now), text, now);
    }
    cache.end_poll();
    EXPECT_EQ(cache.size(), 2u);
  }
}

}  // namespace
}  // namespace zyr::jobs
