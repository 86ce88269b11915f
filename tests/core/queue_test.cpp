/*
 * Checks the transfer queue through its public calls: adding and replacing records by id, state
 * changes and their refusals, the dead-letter store, status counts, the cap on finished records
 * kept, waiting for running transfers, and shutdown. Each test builds its own queue with
 * new_transfer_queue. Where timestamps or sleeps matter, the queue runs on a FakeClock, which
 * fixes the wall time and records every sleep. Records come from record_in, so a test only chooses
 * the status and id. Coroutine calls are driven to their result by run.
 */
#include "core/queue.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_records.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "util/runtime/runtime.hpp"
#include "util/time.hpp"

namespace zyr::core {
namespace {

using namespace std::chrono_literals;

using namespace test_records;
using zyr::testing::CapturedLog;

// Builds a fresh two-thread runtime for each call and blocks until the task finishes, so a test
// can read a coroutine's result as a plain value; the runtime is destroyed when run returns.
template <typename T>
T run(runtime::Task<T> task) {
  runtime::Runtime runtime(2);
  return runtime.block_on(std::move(task));
}

TEST(AddTransfer, RefusesALiveRecordOfTheSameIdAndReplacesAFinishedOne) {
  struct Case {
    TransferStatus existing;
    bool refused;
  };
  // Live statuses (Queued, Running, Paused) make a second add of the same id fail with a Protocol
  // error. Finished ones (Completed, Failed, DeadLetter) are overwritten by the new record.
  const std::vector<Case> cases = {
      {TransferStatus::Queued, true},  {TransferStatus::Running, true},
      {TransferStatus::Paused, true},  {TransferStatus::Completed, false},
      {TransferStatus::Failed, false}, {TransferStatus::DeadLetter, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(transfer_status_text(c.existing));
    auto queue = new_transfer_queue();
    Transfer existing = record_in(c.existing);
    // The two sources differ so the test can tell which record the queue holds after the second
    // add.
    existing.source = "/old";
    ASSERT_TRUE(queue->add_transfer(existing).has_value());
    Transfer fresh = record_in(TransferStatus::Queued);
    fresh.source = "/new";
    const auto added = queue->add_transfer(fresh);
    if (c.refused) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().display(),
                std::string("Protocol error: Transfer with ID ") + kId + " already exists");
      // A refused add must leave the earlier record whole, not partly overwritten by the fresh
      // one.
      EXPECT_EQ(queue->get_transfer(kId).value(), existing);
    } else {
      ASSERT_TRUE(added.has_value());
      EXPECT_EQ(queue->get_transfer(kId).value(), fresh);
    }
  }
}

TEST(UpdateTransfer, AppliesTheChangeAndReturnsACopy) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
  auto queue = new_transfer_queue(clock);
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Queued)).has_value());
  // Starting moves Queued to Running and stamps started_at from the queue's clock, not the system
  // clock. The returned copy must equal what get_transfer reads back.
  const auto started = queue->update_transfer(kId, TransferChange::start());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, TransferStatus::Running);
  EXPECT_EQ(started->started_at, "2026-03-01T10:00:00+00:00") << "the queue's clock dates the change";
  EXPECT_EQ(queue->get_transfer(kId).value(), *started);

  // A second start from Running is refused, and the error text names the current state.
  const auto refused = queue->update_transfer(kId, TransferChange::start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid state for operation: current state is running");

  // Failing is allowed from Running and stores the given text as the record's message.
  const auto failed = queue->update_transfer(kId, TransferChange::fail("Attempt 1 failed: x"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, TransferStatus::Failed);
  EXPECT_EQ(failed->error_message, "Attempt 1 failed: x");
  EXPECT_EQ(queue->get_transfer(kId).value(), *failed);
}

TEST(UpdateTransfer, ReportsAnUnknownIdAsNotFound) {
  auto queue = new_transfer_queue();
  const auto result = queue->update_transfer(kId, TransferChange::complete());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (QueueError{QueueError::NotFound{kId}}));
  EXPECT_EQ(result.error().display(), std::string("Transfer not found: ") + kId);
  EXPECT_EQ(queue->get_transfer(kId).value(), std::nullopt);
}

// The events channel is subscribed before the add and must still be empty after start and
// complete. So neither the add nor these byte-less changes publish anything on it.
TEST(UpdateTransfer, PublishesNoProgressForAChangeThatMovesNoBytes) {
  auto queue = new_transfer_queue();
  auto events = queue->subscribe_events();
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Queued)).has_value());
  ASSERT_TRUE(queue->update_transfer(kId, TransferChange::start()).has_value());
  ASSERT_TRUE(queue->update_transfer(kId, TransferChange::complete()).has_value());
  EXPECT_FALSE(events.try_recv().has_value());
}

TEST(MoveToDeadLetter, TakesTheRecordOutAndKeepsItsOwnMessageOrTheDefault) {
  struct Case {
    std::optional<std::string> message;
    std::string expected;
  };
  // Without a message of its own, the dead-lettered record gets "Max retries exceeded"; with one,
  // that message is kept. Either way it leaves the main map, goes into the dead-letter store, and
  // gets completed_at from the queue's clock.
  const std::vector<Case> cases = {{std::nullopt, "Max retries exceeded"},
                                   {"Attempt 2 failed: x", "Attempt 2 failed: x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto clock = zyr::testing::FakeClock::make();
    clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
    auto queue = new_transfer_queue(clock);
    Transfer transfer = record_in(TransferStatus::Running);
    transfer.error_message = c.message;
    ASSERT_TRUE(queue->add_transfer(transfer).has_value());
    const auto moved = queue->move_to_dead_letter(kId);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, TransferStatus::DeadLetter);
    EXPECT_EQ(moved->error_message, c.expected);
    EXPECT_EQ(moved->completed_at, "2026-03-01T10:00:00+00:00");
    EXPECT_EQ(queue->get_transfer(kId).value(), std::nullopt);
    EXPECT_EQ(queue->get_dead_letter(kId).value(), *moved);
  }
}

TEST(MoveToDeadLetter, ReplacesAnEarlierDeadLetterAndReportsAnUnknownId) {
  auto queue = new_transfer_queue();
  // Each round's add succeeds because the previous move took the record out of the main map. The
  // second move overwrites the first entry in the dead-letter store rather than being refused.
  for (const char* message : {"first", "second"}) {
    Transfer transfer = record_in(TransferStatus::Running);
    transfer.error_message = message;
    ASSERT_TRUE(queue->add_transfer(transfer).has_value());
    ASSERT_TRUE(queue->move_to_dead_letter(kId).has_value());
  }
  EXPECT_EQ(queue->get_dead_letter(kId).value()->error_message, "second");

  // The id now lives only in the dead-letter store, so a further move finds nothing in the main
  // map and reports NotFound.
  const auto missing = queue->move_to_dead_letter(kId);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), std::string("Transfer not found: ") + kId);
}

TEST(QueueStatsCount, GroupsTheSixStatuses) {
  auto queue = new_transfer_queue();
  int n = 0;
  for (const TransferStatus status : kAllStatuses) {
    ASSERT_TRUE(queue->add_transfer(record_in(status, "id-" + std::to_string(n++))).has_value());
  }
  // There is one record per status. The totals fit pending counting Queued and Paused, failed
  // counting Failed and DeadLetter, and running and completed one each, hence 1, 1, 2, 2. An empty
  // queue compares equal to default QueueStats.
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = 1, .running = 1, .pending = 2, .failed = 2}));
  EXPECT_EQ(new_transfer_queue()->queue_stats(), QueueStats{});
}

// Takes a new record of `id` through the state changes to Completed, or to
// Failed when `fails`.
void finish(TransferQueue& queue, const std::string& id, bool fails) {
  // A fatal assertion in a void helper returns only from the helper; the calling test keeps
  // running after the failure is recorded.
  ASSERT_TRUE(queue.add_transfer(record_in(TransferStatus::Queued, id)).has_value());
  ASSERT_TRUE(queue.update_transfer(id, TransferChange::start()).has_value());
  // Both complete and fail are allowed from Running, so every call ends with the record finished.
  const auto change = fails ? TransferChange::fail("boom") : TransferChange::complete();
  ASSERT_TRUE(queue.update_transfer(id, change).has_value());
}

// Ids that follow finishing order, so a smaller n means an older record.
std::string numbered(std::size_t n) {
  return "finished-" + std::to_string(n);
}

TEST(FinishedTransfers, OnlyTheNewestAreKeptAndTheirCountsStayExact) {
  auto queue = new_transfer_queue();
  // These live records and the dead letter are set up first to show that the cap trims only
  // finished records. The records it leaves alone must survive 250 overflows.
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Running, "running")).has_value());
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Queued, "queued")).has_value());
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Paused, "paused")).has_value());
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Running, "dead")).has_value());
  ASSERT_TRUE(queue->move_to_dead_letter("dead").has_value());

  const std::size_t extra = 250;
  const std::size_t total = kFinishedTransfersKept + extra;
  std::uint64_t failed = 0;
  for (std::size_t n = 0; n < total; ++n) {
    // Every seventh record fails (n = 0, 7, 14, ...), so failed ends as the number of multiples of
    // 7 below total.
    const bool fails = n % 7 == 0;
    failed += fails ? 1 : 0;
    finish(*queue, numbered(n), fails);
  }

  for (std::size_t n = 0; n < total; ++n) {
    SCOPED_TRACE(numbered(n));
    // The first extra records, the oldest, are the ones dropped; every n >= extra is still
    // readable.
    EXPECT_EQ(queue->get_transfer(numbered(n)).value().has_value(), n >= extra);
  }
  for (const char* id : {"running", "queued", "paused"})
    EXPECT_TRUE(queue->get_transfer(id).value().has_value()) << id;
  EXPECT_TRUE(queue->get_dead_letter("dead").value().has_value());
  // The counts still include every dropped record. The dead-lettered "dead" is out of the main map
  // and adds to none of them.
  EXPECT_EQ(queue->queue_stats(),
            (QueueStats{.completed = total - failed, .running = 1, .pending = 2, .failed = failed}));
}

// A finished record that is replaced by a new attempt of its id, or taken to
// the dead letter, leaves the map as it always did: it is not counted, and it
// does not hold a place among the records kept.
TEST(FinishedTransfers, AReplacedOrDeadLetteredRecordIsNotCountedAsDropped) {
  auto queue = new_transfer_queue();
  // Fills the cap exactly with completed records numbered 0 upward.
  for (std::size_t n = 0; n < kFinishedTransfersKept; ++n) finish(*queue, numbered(n), false);

  finish(*queue, numbered(0), true);  // a later attempt of the oldest
  // This move frees one place in the cap and lowers completed by one, so completed is now kept
  // minus 2 and failed is 1, from the replaced attempt.
  ASSERT_TRUE(queue->move_to_dead_letter(numbered(1)).has_value());
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = kFinishedTransfersKept - 2, .failed = 1}));

  // One place is free: the next record drops nothing; the one after drops the
  // oldest left, not the attempt that replaced the first.
  finish(*queue, "next", false);
  EXPECT_TRUE(queue->get_transfer(numbered(2)).value().has_value());
  finish(*queue, "after", false);
  // "after" drops numbered(2), the oldest original still held, while numbered(0)'s later failed
  // attempt stays. Age follows the latest add of an id, not its first.
  EXPECT_FALSE(queue->get_transfer(numbered(2)).value().has_value());
  EXPECT_TRUE(queue->get_transfer(numbered(0)).value().has_value());
  EXPECT_TRUE(queue->get_transfer(numbered(3)).value().has_value());
  // The count is kept - 2 completed from before, plus "next" and "after". The dropped numbered(2)
  // is still counted, so the total comes to exactly kept.
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = kFinishedTransfersKept, .failed = 1}));
}

// The queue keeps finished records in a form of its own: each reads back
// exactly as it finished, whatever its texts hold, for as long as it is kept.
TEST(FinishedTransfers, AKeptRecordReadsBackAsItFinished) {
  std::vector<Transfer> records;
  Transfer full = record_in(TransferStatus::Completed, "full");
  // Edge values: the largest 64-bit total, a started_at with nine fractional digits, and a nonzero
  // bandwidth limit.
  full.bytes_total = std::numeric_limits<std::uint64_t>::max();
  full.bytes_transferred = 4096;
  full.bandwidth_limit = 12'000'000;
  full.started_at = "2026-01-31T12:00:01.123456789+00:00";
  full.completed_at = "2026-01-31T12:00:02+00:00";
  records.push_back(full);
  Transfer failed = record_in(TransferStatus::Failed, "failed");
  failed.started_at = "";
  // The explicit length keeps the bytes after the embedded NUL, which constructing from the
  // literal alone would cut off.
  failed.error_message = std::string("Transfer failed: a\0b\n\xff\xe2\x82\xac", 25);
  failed.completed_at = "2026-01-31T12:00:03.5+00:00";
  records.push_back(failed);
  // An empty id, cleared texts and a 5000-character destination test that empty and long fields
  // round-trip too.
  Transfer bare = record_in(TransferStatus::Completed, "");
  bare.source.clear();
  bare.destination = std::string(5000, 'd');
  bare.protocol.clear();
  bare.created_at.clear();
  records.push_back(bare);
  Transfer message_only = record_in(TransferStatus::Failed, "message-only");
  message_only.error_message = "boom";
  records.push_back(message_only);

  auto queue = new_transfer_queue();
  for (const auto& record : records) ASSERT_TRUE(queue->add_transfer(record).has_value());
  // Pads with completed records until the cap is exactly full, so none of the four test records is
  // dropped.
  for (std::size_t n = records.size(); n < kFinishedTransfersKept; ++n) finish(*queue, numbered(n), false);
  for (const auto& record : records) {
    SCOPED_TRACE(record.id);
    EXPECT_EQ(queue->get_transfer(record.id).value(), record);
  }
  // Two of the four are Completed and the kept - 4 padding records are too, giving kept - 2
  // completed and 2 failed.
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = kFinishedTransfersKept - 2, .failed = 2}));

  // Moving a Failed record changes only status and completed_at; everything else, message
  // included, stays as stored.
  const auto moved = queue->move_to_dead_letter("failed");
  ASSERT_TRUE(moved.has_value());
  Transfer dead = failed;
  dead.status = TransferStatus::DeadLetter;
  dead.completed_at = moved->completed_at;
  EXPECT_EQ(*moved, dead) << "the record's own message stays";
  EXPECT_EQ(queue->get_transfer("failed").value(), std::nullopt);
}

// Finished records refuse start, complete and fail with InvalidState naming their status, and stay
// unchanged. The dead-letter change is the only one they accept. A DeadLetter record left in the
// main map is outside the cap.
TEST(FinishedTransfers, TakeOnlyTheChangeToDeadLetterWhichKeepsThemForGood) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
  auto queue = new_transfer_queue(clock);
  finish(*queue, "done", false);
  finish(*queue, "lost", true);
  const auto done = queue->get_transfer("done").value();
  ASSERT_TRUE(done.has_value());
  for (const auto& change :
       {TransferChange::start(), TransferChange::complete(), TransferChange::fail("x")}) {
    const auto refused = queue->update_transfer("done", change);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (QueueError{QueueError::InvalidState{"completed"}}));
    EXPECT_EQ(queue->get_transfer("done").value(), done);
  }
  const auto lost = queue->update_transfer("lost", TransferChange::start());
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), (QueueError{QueueError::InvalidState{"failed"}}));

  // A later wall time shows that the dead-letter change restamps completed_at rather than keeping
  // the completion time.
  clock->set_wall(*time::parse_rfc3339("2026-03-01T11:00:00+00:00"));
  const auto dead = queue->update_transfer("done", TransferChange::dead_letter("given up"));
  ASSERT_TRUE(dead.has_value());
  Transfer expected = *done;
  expected.status = TransferStatus::DeadLetter;
  expected.error_message = "given up";
  expected.completed_at = "2026-03-01T11:00:00+00:00";
  EXPECT_EQ(*dead, expected);

  for (std::size_t n = 0; n < kFinishedTransfersKept + 10; ++n) finish(*queue, numbered(n), false);
  EXPECT_EQ(queue->get_transfer("done").value(), expected) << "a DeadLetter record is never dropped";
  EXPECT_EQ(queue->get_transfer("lost").value(), std::nullopt);
  // completed counts only the numbered records, since "done" now counts as failed. "lost" has been
  // dropped but is still counted among the two failed.
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = kFinishedTransfersKept + 10, .failed = 2}));
}

TEST(WaitForRunningTransfers, PollsEveryHundredMillisecondsUntilNothingRunsOrTheTimeIsUp) {
  struct Case {
    std::string name;
    std::vector<TransferStatus> records;
    std::chrono::nanoseconds timeout;
    std::size_t finish_after_sleep;  // 0: never
    std::uint64_t expected;
    std::size_t expected_sleeps;
  };
  // The wait counts Running records and returns at once when there are none or when the timeout is
  // zero. Otherwise it sleeps 100ms between counts, so a 1s timeout makes ten sleeps and returns
  // the two still running. The completion runs inside the third fake sleep, and the next count
  // sees none.
  const std::vector<Case> cases = {
      {"empty queue", {}, 5s, 0, 0, 0},
      {"nothing running", {TransferStatus::Completed, TransferStatus::Queued}, 5s, 0, 0, 0},
      {"zero timeout", {TransferStatus::Running}, 0s, 0, 1, 0},
      {"times out", {TransferStatus::Running, TransferStatus::Running, TransferStatus::Failed}, 1s, 0, 2, 10},
      {"finishes while waiting", {TransferStatus::Running}, 5s, 3, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = zyr::testing::FakeClock::make();
    auto queue = new_transfer_queue(clock);
    int n = 0;
    for (const TransferStatus status : c.records) {
      ASSERT_TRUE(queue->add_transfer(record_in(status, "id-" + std::to_string(n++))).has_value());
    }
    clock->on_sleep([&](std::size_t count) {
      // The result is ignored; only the state change matters, and the wait observes it through its
      // own next count.
      if (count == c.finish_after_sleep) (void)queue->update_transfer("id-0", TransferChange::complete());
    });
    EXPECT_EQ(run(queue->wait_for_running_transfers(c.timeout)), c.expected);
    // Every sleep is exactly 100ms, so the sleep count alone shows how many polls were made.
    EXPECT_EQ(clock->sleep_lengths(), std::vector<std::chrono::nanoseconds>(c.expected_sleeps, 100ms));
  }
}

// Without a clock of its own the queue waits on the real clocks: a wait with
// a transfer that keeps running lasts its whole timeout, and one whose
// transfer ends on another thread ends with it.
TEST(WaitForRunningTransfers, WaitsOnTheRealClockByDefault) {
  auto queue = new_transfer_queue();
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Running)).has_value());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(run(queue->wait_for_running_transfers(300ms)), 1u);
  // Measured on steady_clock, the wait lasts at least its whole timeout while the record keeps
  // running.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

  // The finisher completes the record concurrently with the wait. With a one-hour timeout, the
  // test ends quickly only if the wait notices the change, whether it lands before the first count
  // or during a sleep.
  std::thread finisher([&] { (void)queue->update_transfer(kId, TransferChange::complete()); });
  EXPECT_EQ(run(queue->wait_for_running_transfers(std::chrono::hours(1))), 0u);
  finisher.join();
}

// Reads the flag from a second task spawned on the current executor. This shows the flag is
// visible to another coroutine, not only to the caller that set it.
runtime::Task<bool> flag_seen_by_another_task(std::shared_ptr<TransferQueue> queue) {
  auto seen = std::make_shared<bool>(false);
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns both
  // shared pointers for as long as it runs.
  auto read = [](std::shared_ptr<TransferQueue> q, std::shared_ptr<bool> out) -> runtime::Task<void> {
    *out = q->is_shutting_down();
    co_return;
  };
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto task = read(queue, seen);
  const runtime::TaskHandle handle = runtime::spawn(executor, std::move(task));
  // Awaiting the handle ensures the spawned task has written *seen before it is returned.
  co_await handle.wait();
  co_return *seen;
}

TEST(Shutdown, SetsTheFlagOnceLogsEachCallAndSignalsSubscribers) {
  CapturedLog log;
  auto queue = new_transfer_queue();
  EXPECT_FALSE(queue->is_shutting_down());
  EXPECT_FALSE(run(flag_seen_by_another_task(queue)));

  auto signal = queue->subscribe_shutdown();
  queue->initiate_shutdown();
  EXPECT_TRUE(queue->is_shutting_down());
  EXPECT_TRUE(run(flag_seen_by_another_task(queue)));
  EXPECT_TRUE(signal.try_recv().has_value());
  // The first shutdown delivers exactly one signal to the subscriber; the second try_recv finds
  // nothing more.
  EXPECT_FALSE(signal.try_recv().has_value());

  queue->initiate_shutdown();
  EXPECT_TRUE(queue->is_shutting_down());
  const std::string line = "INFO zyr_agent::core::queue: Initiating graceful shutdown";
  // Both calls log the same INFO line, so a repeated shutdown is logged even though the flag was
  // already set.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

TEST(Shutdown, WithoutSubscribersStillSetsTheFlag) {
  auto queue = new_transfer_queue();
  // With no subscriber to signal, the call must still set the flag and must not fail.
  queue->initiate_shutdown();
  EXPECT_TRUE(queue->is_shutting_down());
}

}  // namespace
}  // namespace zyr::core
