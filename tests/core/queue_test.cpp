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

#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "util/runtime/runtime.hpp"
#include "util/time.hpp"

namespace zyr::core {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

using zyr::testing::CapturedLog;

template <typename T>
T run(runtime::Task<T> task) {
  runtime::Runtime runtime(2);
  return runtime.block_on(std::move(task));
}

Transfer record_in(TransferStatus status, std::string id = kId) {
  Transfer transfer;
  transfer.id = std::move(id);
  transfer.source = "/data/in.csv";
  transfer.destination = "/data/out.csv";
  transfer.protocol = "local";
  transfer.created_at = "2026-01-31T12:00:00+00:00";
  transfer.status = status;
  return transfer;
}

bool is_v4_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(TransferFromRequest, KeepsEveryAcceptedUuidFormInHyphenatedLowerCase) {
  const std::vector<std::string> forms = {
      "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
      "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
      "3f2504e04f8941d39a0c0305e82c3301",
      "3F2504E04F8941D39A0C0305E82C3301",
      "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
      "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}",
      "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301",
      "urn:uuid:3F2504E0-4F89-41D3-9A0C-0305E82C3301",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    TransferRequest request;
    request.id = form;
    EXPECT_EQ(transfer_from_request(request).id, kId);
  }
}

TEST(TransferFromRequest, GivesAFreshV4UuidForAnythingElse) {
  const std::vector<std::string> ids = {
      "nightly-backup",
      "",
      "{3f2504e04f8941d39a0c0305e82c3301}",             // braces need the hyphenated form
      "urn:uuid:3f2504e04f8941d39a0c0305e82c3301",      // so does the URN prefix
      "URN:UUID:3f2504e0-4f89-41d3-9a0c-0305e82c3301",  // the prefix is lower case only
      "3f2504e0-4f89-41d3-9a0c-0305e82c330",            // a digit short
      "3f2504e0-4f89-41d3-9a0c-0305e82c33011",          // a digit too many
      "3f2504e04-f89-41d3-9a0c-0305e82c3301",           // a hyphen out of place
      "3g2504e0-4f89-41d3-9a0c-0305e82c3301",           // not a hex digit
      " 3f2504e0-4f89-41d3-9a0c-0305e82c3301",          // no trimming
  };
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    TransferRequest request;
    request.id = id;
    const std::string first = transfer_from_request(request).id;
    const std::string second = transfer_from_request(request).id;
    EXPECT_TRUE(is_v4_uuid(first)) << first;
    EXPECT_TRUE(is_v4_uuid(second)) << second;
    EXPECT_NE(first, second);
  }
}

TEST(TransferFromRequest, TakesOverTheFieldsAndConvertsTheBandwidth) {
  struct Case {
    std::uint32_t mbps;
    std::int64_t limit;
  };
  const std::vector<Case> cases = {{0, -1}, {1, 1'000'000}, {5, 5'000'000}, {4294967295u, 4294967295000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbps);
    TransferRequest request;
    request.id = kId;
    request.source = "/a";
    request.destination = "/b";
    request.protocol = "sftp";
    request.created_at = "2026-01-31T12:00:00.250+00:00";
    request.max_bandwidth_mbps = c.mbps;
    const Transfer transfer = transfer_from_request(request);
    EXPECT_EQ(transfer.bandwidth_limit, c.limit);
    EXPECT_EQ(transfer.source, "/a");
    EXPECT_EQ(transfer.destination, "/b");
    EXPECT_EQ(transfer.protocol, "sftp");
    EXPECT_EQ(transfer.created_at, "2026-01-31T12:00:00.250+00:00");
    EXPECT_EQ(transfer.status, TransferStatus::Queued);
    EXPECT_EQ(transfer.bytes_total, 0u);
    EXPECT_EQ(transfer.bytes_transferred, 0u);
    EXPECT_FALSE(transfer.started_at || transfer.completed_at || transfer.error_message);
  }
}

TEST(TransferFromRequest, KeepsGivenByteCounts) {
  TransferRequest request;
  request.bytes_total = 4096;
  request.bytes_transferred = 1024;
  const Transfer transfer = transfer_from_request(request);
  EXPECT_EQ(transfer.bytes_total, 4096u);
  EXPECT_EQ(transfer.bytes_transferred, 1024u);
}

// The status words are what a person reads when a change is refused: each
// record is brought into its status by the state changes themselves.
TEST(TransferStatusText, NamesTheCurrentStateOfARefusedChange) {
  struct Case {
    std::function<void(Transfer&)> bring_into_state;
    std::string_view text;
  };
  const auto start = [](Transfer& t) { ASSERT_TRUE(mark_started(t).has_value()); };
  const std::vector<Case> cases = {
      {[](Transfer&) {}, "queued"},
      {start, "running"},
      {[](Transfer& t) { t.status = TransferStatus::Paused; }, "paused"},
      {[&](Transfer& t) {
         start(t);
         ASSERT_TRUE(mark_completed(t).has_value());
       },
       "completed"},
      {[](Transfer& t) { ASSERT_TRUE(mark_failed(t, "x").has_value()); }, "failed"},
      {[](Transfer& t) { ASSERT_TRUE(mark_dead_letter(t, "x").has_value()); }, "dead_letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Transfer transfer = record_in(TransferStatus::Queued);
    c.bring_into_state(transfer);
    // Completing is refused from every state but running, starting from running.
    const auto refused =
        transfer.status == TransferStatus::Running ? mark_started(transfer) : mark_completed(transfer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Invalid state for operation: current state is " + std::string(c.text));
  }
}

const std::vector<TransferStatus> kAllStatuses = {TransferStatus::Queued, TransferStatus::Running,
                                                  TransferStatus::Paused, TransferStatus::Completed,
                                                  TransferStatus::Failed, TransferStatus::DeadLetter};

TEST(StateChanges, AreAllowedOnlyFromTheirStatusesAndLeaveARefusedRecordAlone) {
  struct Change {
    std::string name;
    std::set<TransferStatus> allowed_from;
    TransferStatus target;
    bool sets_started, sets_completed, sets_message;
    std::function<std::expected<void, QueueError>(Transfer&)> apply;
  };
  const auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00.250+00:00"));
  const std::vector<Change> changes = {
      {"mark_started",
       {TransferStatus::Queued},
       TransferStatus::Running,
       true,
       false,
       false,
       [&](Transfer& t) { return mark_started(t, *clock); }},
      {"mark_completed",
       {TransferStatus::Running},
       TransferStatus::Completed,
       false,
       true,
       false,
       [&](Transfer& t) { return mark_completed(t, *clock); }},
      {"mark_failed",
       {TransferStatus::Queued, TransferStatus::Running},
       TransferStatus::Failed,
       false,
       true,
       true,
       [&](Transfer& t) { return mark_failed(t, "boom", *clock); }},
      {"mark_dead_letter",
       {kAllStatuses.begin(), kAllStatuses.end()},
       TransferStatus::DeadLetter,
       false,
       true,
       true,
       [&](Transfer& t) { return mark_dead_letter(t, "boom", *clock); }},
  };
  for (const auto& change : changes) {
    for (const TransferStatus from : kAllStatuses) {
      SCOPED_TRACE(change.name + " from " + std::string(transfer_status_text(from)));
      Transfer transfer = record_in(from);
      transfer.error_message = "earlier";
      const Transfer before = transfer;
      const auto result = change.apply(transfer);
      if (!change.allowed_from.contains(from)) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  (QueueError{QueueError::InvalidState{std::string(transfer_status_text(from))}}));
        EXPECT_EQ(result.error().display(),
                  "Invalid state for operation: current state is " + std::string(transfer_status_text(from)));
        EXPECT_EQ(transfer, before);
        continue;
      }
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(transfer.status, change.target);
      EXPECT_EQ(transfer.started_at.has_value(), change.sets_started);
      EXPECT_EQ(transfer.completed_at.has_value(), change.sets_completed);
      EXPECT_EQ(transfer.error_message, change.sets_message ? "boom" : "earlier");
      for (const auto& stamp : {transfer.started_at, transfer.completed_at}) {
        if (stamp) {
          EXPECT_EQ(*stamp, "2026-03-01T10:00:00.250+00:00") << "the given clock dates the change";
        }
      }
    }
  }
}

TEST(QueueErrorText, DisplaysAndDebugsEveryVariant) {
  struct Case {
    QueueError error;
    std::string display, debug;
  };
  const std::vector<Case> cases = {
      {{QueueError::Io{std::error_code(2, std::system_category())}},
       "I/O error: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {{QueueError::Database{"locked"}}, "Database error: locked", "Database(\"locked\")"},
      {{QueueError::Protocol{"x"}}, "Protocol error: x", "Protocol(\"x\")"},
      {{QueueError::NotFound{kId}},
       std::string("Transfer not found: ") + kId,
       std::string("NotFound(\"") + kId + "\")"},
      {{QueueError::InvalidState{"completed"}},
       "Invalid state for operation: current state is completed",
       "InvalidState(\"completed\")"},
      {{QueueError::ChecksumMismatch{"aa", "bb"}},
       "Checksum mismatch: expected aa, got bb",
       "ChecksumMismatch { expected: \"aa\", actual: \"bb\" }"},
      {{QueueError::Cancelled{}}, "Transfer cancelled", "Cancelled"},
      {{QueueError::Compression{"zstd"}}, "Compression error: zstd", "Compression(\"zstd\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(AddTransfer, RefusesALiveRecordOfTheSameIdAndReplacesAFinishedOne) {
  struct Case {
    TransferStatus existing;
    bool refused;
  };
  const std::vector<Case> cases = {
      {TransferStatus::Queued, true},  {TransferStatus::Running, true},
      {TransferStatus::Paused, true},  {TransferStatus::Completed, false},
      {TransferStatus::Failed, false}, {TransferStatus::DeadLetter, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(transfer_status_text(c.existing));
    auto queue = new_transfer_queue();
    Transfer existing = record_in(c.existing);
    existing.source = "/old";
    ASSERT_TRUE(queue->add_transfer(existing).has_value());
    Transfer fresh = record_in(TransferStatus::Queued);
    fresh.source = "/new";
    const auto added = queue->add_transfer(fresh);
    if (c.refused) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().display(),
                std::string("Protocol error: Transfer with ID ") + kId + " already exists");
      EXPECT_EQ(queue->get_transfer(kId), existing);
    } else {
      ASSERT_TRUE(added.has_value());
      EXPECT_EQ(queue->get_transfer(kId), fresh);
    }
  }
}

TEST(UpdateTransfer, AppliesTheChangeAndReturnsACopy) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
  auto queue = new_transfer_queue(clock);
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Queued)).has_value());
  const auto started = queue->update_transfer(kId, TransferChange::start());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, TransferStatus::Running);
  EXPECT_EQ(started->started_at, "2026-03-01T10:00:00+00:00") << "the queue's clock dates the change";
  EXPECT_EQ(queue->get_transfer(kId), *started);

  const auto refused = queue->update_transfer(kId, TransferChange::start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid state for operation: current state is running");

  const auto failed = queue->update_transfer(kId, TransferChange::fail("Attempt 1 failed: x"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, TransferStatus::Failed);
  EXPECT_EQ(failed->error_message, "Attempt 1 failed: x");
  EXPECT_EQ(queue->get_transfer(kId), *failed);
}

TEST(UpdateTransfer, ReportsAnUnknownIdAsNotFound) {
  auto queue = new_transfer_queue();
  const auto result = queue->update_transfer(kId, TransferChange::complete());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (QueueError{QueueError::NotFound{kId}}));
  EXPECT_EQ(result.error().display(), std::string("Transfer not found: ") + kId);
  EXPECT_EQ(queue->get_transfer(kId), std::nullopt);
}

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
    EXPECT_EQ(queue->get_transfer(kId), std::nullopt);
    EXPECT_EQ(queue->get_dead_letter(kId), *moved);
  }
}

TEST(MoveToDeadLetter, ReplacesAnEarlierDeadLetterAndReportsAnUnknownId) {
  auto queue = new_transfer_queue();
  for (const char* message : {"first", "second"}) {
    Transfer transfer = record_in(TransferStatus::Running);
    transfer.error_message = message;
    ASSERT_TRUE(queue->add_transfer(transfer).has_value());
    ASSERT_TRUE(queue->move_to_dead_letter(kId).has_value());
  }
  EXPECT_EQ(queue->get_dead_letter(kId)->error_message, "second");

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
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = 1, .running = 1, .pending = 2, .failed = 2}));
  EXPECT_EQ(new_transfer_queue()->queue_stats(), QueueStats{});
}

// Takes a new record of `id` through the state changes to Completed, or to
// Failed when `fails`.
void finish(TransferQueue& queue, const std::string& id, bool fails) {
  ASSERT_TRUE(queue.add_transfer(record_in(TransferStatus::Queued, id)).has_value());
  ASSERT_TRUE(queue.update_transfer(id, TransferChange::start()).has_value());
  const auto change = fails ? TransferChange::fail("boom") : TransferChange::complete();
  ASSERT_TRUE(queue.update_transfer(id, change).has_value());
}

std::string numbered(std::size_t n) {
  return "finished-" + std::to_string(n);
}

TEST(FinishedTransfers, OnlyTheNewestAreKeptAndTheirCountsStayExact) {
  auto queue = new_transfer_queue();
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Running, "running")).has_value());
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Queued, "queued")).has_value());
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Paused, "paused")).has_value());
  ASSERT_TRUE(queue->add_transfer(record_in(TransferStatus::Running, "dead")).has_value());
  ASSERT_TRUE(queue->move_to_dead_letter("dead").has_value());

  const std::size_t extra = 250;
  const std::size_t total = kFinishedTransfersKept + extra;
  std::uint64_t failed = 0;
  for (std::size_t n = 0; n < total; ++n) {
    const bool fails = n % 7 == 0;
    failed += fails ? 1 : 0;
    finish(*queue, numbered(n), fails);
  }

  for (std::size_t n = 0; n < total; ++n) {
    SCOPED_TRACE(numbered(n));
    EXPECT_EQ(queue->get_transfer(numbered(n)).has_value(), n >= extra);
  }
  for (const char* id : {"running", "queued", "paused"})
    EXPECT_TRUE(queue->get_transfer(id).has_value()) << id;
  EXPECT_TRUE(queue->get_dead_letter("dead").has_value());
  EXPECT_EQ(queue->queue_stats(),
            (QueueStats{.completed = total - failed, .running = 1, .pending = 2, .failed = failed}));
}

// A finished record that is replaced by a new attempt of its id, or taken to
// the dead letter, leaves the map as it always did: it is not counted, and it
// does not hold a place among the records kept.
TEST(FinishedTransfers, AReplacedOrDeadLetteredRecordIsNotCountedAsDropped) {
  auto queue = new_transfer_queue();
  for (std::size_t n = 0; n < kFinishedTransfersKept; ++n) finish(*queue, numbered(n), false);

  finish(*queue, numbered(0), true);  // a later attempt of the oldest
  ASSERT_TRUE(queue->move_to_dead_letter(numbered(1)).has_value());
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = kFinishedTransfersKept - 2, .failed = 1}));

  // One place is free: the next record drops nothing; the one after drops the
  // oldest left, not the attempt that replaced the first.
  finish(*queue, "next", false);
  EXPECT_TRUE(queue->get_transfer(numbered(2)).has_value());
  finish(*queue, "after", false);
  EXPECT_FALSE(queue->get_transfer(numbered(2)).has_value());
  EXPECT_TRUE(queue->get_transfer(numbered(0)).has_value());
  EXPECT_TRUE(queue->get_transfer(numbered(3)).has_value());
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = kFinishedTransfersKept, .failed = 1}));
}

// The queue keeps finished records in a form of its own: each reads back
// exactly as it finished, whatever its texts hold, for as long as it is kept.
TEST(FinishedTransfers, AKeptRecordReadsBackAsItFinished) {
  std::vector<Transfer> records;
  Transfer full = record_in(TransferStatus::Completed, "full");
  full.bytes_total = std::numeric_limits<std::uint64_t>::max();
  full.bytes_transferred = 4096;
  full.bandwidth_limit = 12'000'000;
  full.started_at = "2026-01-31T12:00:01.123456789+00:00";
  full.completed_at = "2026-01-31T12:00:02+00:00";
  records.push_back(full);
  Transfer failed = record_in(TransferStatus::Failed, "failed");
  failed.started_at = "";
  failed.error_message = std::string("Transfer failed: a\0b\n\xff\xe2\x82\xac", 25);
  failed.completed_at = "2026-01-31T12:00:03.5+00:00";
  records.push_back(failed);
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
  for (std::size_t n = records.size(); n < kFinishedTransfersKept; ++n) finish(*queue, numbered(n), false);
  for (const auto& record : records) {
    SCOPED_TRACE(record.id);
    EXPECT_EQ(queue->get_transfer(record.id), record);
  }
  EXPECT_EQ(queue->queue_stats(), (QueueStats{.completed = kFinishedTransfersKept - 2, .failed = 2}));

  const auto moved = queue->move_to_dead_letter("failed");
  ASSERT_TRUE(moved.has_value());
  Transfer dead = failed;
  dead.status = TransferStatus::DeadLetter;
  dead.completed_at = moved->completed_at;
  EXPECT_EQ(*moved, dead) << "the record's own message stays";
  EXPECT_EQ(queue->get_transfer("failed"), std::nullopt);
}

TEST(FinishedTransfers, TakeOnlyTheChangeToDeadLetterWhichKeepsThemForGood) {
  const auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(*time::parse_rfc3339("2026-03-01T10:00:00+00:00"));
  auto queue = new_transfer_queue(clock);
  finish(*queue, "done", false);
  finish(*queue, "lost", true);
  const auto done = queue->get_transfer("done");
  ASSERT_TRUE(done.has_value());
  for (const auto& change :
       {TransferChange::start(), TransferChange::complete(), TransferChange::fail("x")}) {
    const auto refused = queue->update_transfer("done", change);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (QueueError{QueueError::InvalidState{"completed"}}));
    EXPECT_EQ(queue->get_transfer("done"), done);
  }
  const auto lost = queue->update_transfer("lost", TransferChange::start());
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), (QueueError{QueueError::InvalidState{"failed"}}));

  clock->set_wall(*time::parse_rfc3339("2026-03-01T11:00:00+00:00"));
  const auto dead = queue->update_transfer("done", TransferChange::dead_letter("given up"));
  ASSERT_TRUE(dead.has_value());
  Transfer expected = *done;
  expected.status = TransferStatus::DeadLetter;
  expected.error_message = "given up";
  expected.completed_at = "2026-03-01T11:00:00+00:00";
  EXPECT_EQ(*dead, expected);

  for (std::size_t n = 0; n < kFinishedTransfersKept + 10; ++n) finish(*queue, numbered(n), false);
  EXPECT_EQ(queue->get_transfer("done"), expected) << "a DeadLetter record is never dropped";
  EXPECT_EQ(queue->get_transfer("lost"), std::nullopt);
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
      if (count == c.finish_after_sleep) (void)queue->update_transfer("id-0", TransferChange::complete());
    });
    EXPECT_EQ(run(queue->wait_for_running_transfers(c.timeout)), c.expected);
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
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

  std::thread finisher([&] { (void)queue->update_transfer(kId, TransferChange::complete()); });
  EXPECT_EQ(run(queue->wait_for_running_transfers(std::chrono::hours(1))), 0u);
  finisher.join();
}

runtime::Task<bool> flag_seen_by_another_task(std::shared_ptr<TransferQueue> queue) {
  auto seen = std::make_shared<bool>(false);
  auto read = [](std::shared_ptr<TransferQueue> q, std::shared_ptr<bool> out) -> runtime::Task<void> {
    *out = q->is_shutting_down();
    co_return;
  };
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto task = read(queue, seen);
  const runtime::TaskHandle handle = runtime::spawn(executor, std::move(task));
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
  EXPECT_FALSE(signal.try_recv().has_value());

  queue->initiate_shutdown();
  EXPECT_TRUE(queue->is_shutting_down());
  const std::string line = "INFO zyr_agent::core::queue: Initiating graceful shutdown";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

TEST(Shutdown, WithoutSubscribersStillSetsTheFlag) {
  auto queue = new_transfer_queue();
  queue->initiate_shutdown();
  EXPECT_TRUE(queue->is_shutting_down());
}

}  // namespace
}  // namespace zyr::core
