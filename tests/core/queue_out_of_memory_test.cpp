#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/queue.hpp"
#include "core/test_records.hpp"
#include "support/failing_allocation.hpp"
#include "support/fake_clock.hpp"
#include "util/time.hpp"

namespace zyr::core {
namespace {

using namespace test_records;

const std::string kOutOfMemory = "I/O error: Cannot allocate memory (os error 12)";

// Everything a caller can see of one id in the queue.
struct Snapshot {
  std::optional<Transfer> active;
  std::optional<Transfer> dead_letter;
  QueueStats stats;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const TransferQueue& queue) {
  return {queue.get_transfer(kId).value(), queue.get_dead_letter(kId).value(), queue.queue_stats()};
}

// Fills the queue's room for finished records, so that one more finishing
// drops the oldest.
void fill_finished(TransferQueue& queue) {
  for (std::size_t n = 0; n < kFinishedTransfersKept; ++n) {
    ASSERT_TRUE(queue.add_transfer(record_in(TransferStatus::Completed, "kept-" + std::to_string(n))));
  }
}

// An operation on the queue; `given` is a record built before allocations
// fail, for an operation that adds one.
using Operation = std::function<std::expected<void, QueueError>(TransferQueue&, Transfer given)>;

Operation update(TransferChange change) {
  return [change](TransferQueue& queue, Transfer) -> std::expected<void, QueueError> {
    auto updated = queue.update_transfer(kId, change);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  };
}

std::expected<void, QueueError> add(TransferQueue& queue, Transfer given) {
  return queue.add_transfer(std::move(given));
}

std::expected<void, QueueError> move_to_dead_letter(TransferQueue& queue, Transfer) {
  auto moved = queue.move_to_dead_letter(kId);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return {};
}

// Every allocation that an operation makes fails in turn. A failed operation
// returns the queue's out-of-memory error and leaves the queue as it was, and
// the same operation succeeds once memory is there again.
TEST(QueueOutOfMemory, AFailedOperationLeavesTheQueueAsItWas) {
  struct Case {
    std::string name;
    std::vector<TransferStatus> before;  // the records of kId added first, in order
    bool full = false;                   // finished records fill the queue's room
    Operation operation;
    TransferStatus given = TransferStatus::Queued;  // the status of the record an add adds
  };
  const std::vector<Case> cases = {
      {"start", {TransferStatus::Queued}, false, update(TransferChange::start())},
      {"complete", {TransferStatus::Running}, false, update(TransferChange::complete())},
      {"complete in a full queue", {TransferStatus::Running}, true, update(TransferChange::complete())},
      {"fail", {TransferStatus::Running}, false, update(TransferChange::fail("Attempt 1 failed: boom"))},
      {"dead letter of a finished record",
       {TransferStatus::Completed},
       false,
       update(TransferChange::dead_letter("given up"))},
      {"add", {}, false, add},
      {"add over a finished record", {TransferStatus::Failed}, false, add},
      {"add a finished record over one", {TransferStatus::Completed}, true, add, TransferStatus::Failed},
      {"add a record that is live", {TransferStatus::Running}, false, add},
      {"move a live record to the dead letters", {TransferStatus::Running}, false, move_to_dead_letter},
      {"move a finished record to the dead letters", {TransferStatus::Failed}, true, move_to_dead_letter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t nth = 1;
    for (;; ++nth) {
      SCOPED_TRACE(nth);
      const auto clock = zyr::testing::FakeClock::make();
      clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
      auto queue = new_transfer_queue(clock);
      if (c.full) fill_finished(*queue);
      for (const TransferStatus status : c.before) ASSERT_TRUE(queue->add_transfer(record_in(status)));
      const Snapshot before = snapshot(*queue);
      Transfer given = record_in(c.given);

      std::optional<std::expected<void, QueueError>> outcome;
      bool struck = false;
      {
        const zyr::testing::FailingAllocation failing(nth);
        outcome.emplace(c.operation(*queue, std::move(given)));
        struck = failing.struck();
      }
      if (!struck) break;  // the operation made fewer than nth allocations
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error(), QueueError::out_of_memory());
      EXPECT_EQ(outcome->error().display(), kOutOfMemory);
      EXPECT_EQ(snapshot(*queue), before);

      clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
      auto again = c.operation(*queue, record_in(c.given));
      auto fresh = new_transfer_queue(clock);
      if (c.full) fill_finished(*fresh);
      for (const TransferStatus status : c.before) ASSERT_TRUE(fresh->add_transfer(record_in(status)));
      EXPECT_EQ(again, c.operation(*fresh, record_in(c.given)))
          << "the same operation on a queue that never failed";
      EXPECT_EQ(snapshot(*queue), snapshot(*fresh));
    }
    EXPECT_GT(nth, 1u) << "no allocation was ever made to fail";
  }
}

}  // namespace
}  // namespace zyr::core
