/*
 * Checks how a TransferRequest becomes a Transfer, which state changes each status allows, and the
 * display and debug text of every QueueError. An id in one of the accepted UUID spellings is
 * rewritten to the hyphenated lower-case form. Any other id is replaced by a fresh random
 * version-4 UUID, recognised here by is_v4_uuid. The state-change tests start from record_in and
 * date each change with a FakeClock.
 */
#include "core/transfer.hpp"

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/queue_error.hpp"
#include "core/test_records.hpp"
#include "support/fake_clock.hpp"
#include "util/time.hpp"

namespace zyr::core {
namespace {

using namespace test_records;

// Accepts only the 36-character lower-case hyphenated form, with 4 at index 14 and 8, 9, a or b at
// index 19; upper-case hex fails.
bool is_v4_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // A hyphen must appear at each of positions 8, 13, 18 and 23, and nowhere else.
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(TransferFromRequest, KeepsEveryAcceptedUuidFormInHyphenatedLowerCase) {
  // Hyphenated, unhyphenated, braced and urn:uuid: forms, in either hex case, must all become the
  // same id.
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
    // Converting the same request twice must give two different valid ids, so the id is made fresh
    // on each call, not derived from the input.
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
  // An mbps of 0 means no limit and becomes -1. Otherwise the limit is mbps × 1,000,000 in a
  // signed 64-bit field, so the largest 32-bit value, 4294967295, gives 4294967295000000 without
  // overflow.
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
    // A new record starts with no start or completion stamp and no message.
    EXPECT_FALSE(transfer.started_at || transfer.completed_at || transfer.error_message);
  }
}

TEST(TransferFromRequest, KeepsGivenByteCounts) {
  TransferRequest request;
  request.bytes_total = 4096;
  request.bytes_transferred = 1024;
  // Byte counts given in the request are carried over, not reset to zero.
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
  // A fatal assertion inside the lambda returns only from the lambda, so a failed setup is
  // reported and the case still runs on.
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

// Each change is tried from all six statuses. From a status outside allowed_from it returns
// InvalidState naming that status and leaves the record equal to its copy. Otherwise it sets the
// target status, stamps only the timestamps it owns from the given clock, and replaces the message
// only for fail and dead-letter.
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
      // A prior message shows whether an allowed change overwrites it or leaves it in place.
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
        // Any stamp that is set must carry the fake clock's time, fractional part included.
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
  // Display gives the readable message; debug gives the variant name with its fields quoted, using
  // named fields for ChecksumMismatch and the bare name for Cancelled.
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

}  // namespace
}  // namespace zyr::core
