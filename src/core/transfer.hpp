#pragma once
// A Transfer records one attempt to move one file; this is the record and its
// state machine. Records change state only through mark_started,
// mark_completed, mark_failed and mark_dead_letter. Every time is UTC in the
// store form of time::format_rfc3339_store; every id is a hyphenated
// lower-case UUID.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/queue_error.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core {

enum class TransferStatus : std::uint8_t {
  Queued = 0,
  Running = 1,
  Paused = 2,
  Completed = 3,
  Failed = 4,
  DeadLetter = 5
};

// "queued", "running", "paused", "completed", "failed", "dead_letter": the
// words of the transfers table's status column.
std::string_view transfer_status_text(TransferStatus status);

struct Transfer {
  std::string id;  // key in both of the queue's maps
  std::string source;
  std::string destination;
  std::string protocol;
  TransferStatus status = TransferStatus::Queued;
  std::uint64_t bytes_total = 0;        // file size when known, else 0
  std::uint64_t bytes_transferred = 0;  // bytes moved as recorded here
  std::int64_t bandwidth_limit = -1;    // bytes per second; -1: no limit
  std::string created_at;
  std::optional<std::string> started_at;     // set by mark_started
  std::optional<std::string> completed_at;   // set by mark_completed, mark_failed, mark_dead_letter
  std::optional<std::string> error_message;  // set by mark_failed, mark_dead_letter

  bool operator==(const Transfer&) const = default;
};

struct TransferRequest {
  std::string id;  // a UUID text in any accepted form, or anything else
  std::string source;
  std::string destination;
  std::string protocol;
  std::string created_at;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::uint64_t> bytes_transferred;
  std::uint32_t max_bandwidth_mbps = 0;  // 0: no limit
};

// Published by the queue when an update changes a record's bytes_transferred.
struct TransferProgress {
  std::string id;
  std::uint64_t bytes_transferred = 0;
  std::optional<std::uint64_t> bytes_total;  // absent when the record's total is 0
  bool operator==(const TransferProgress&) const = default;
};

// Builds a Queued record. The id is the request's id in hyphenated lower case
// when it is a UUID (32 hex digits, the hyphenated form, that form in braces or
// behind "urn:uuid:", digits in either case), else a fresh random v4 UUID.
// bandwidth_limit is max_bandwidth_mbps × 1,000,000, or -1 for 0. Cannot fail
// (an allocation failure is std::bad_alloc, as for any value built).
Transfer transfer_from_request(const TransferRequest& request);

// State changes on a record. A refused change leaves the record as it was and
// carries InvalidState with the current status text; one that runs out of
// memory leaves it as it was too and carries QueueError::out_of_memory. "Now"
// is read once per change from the wall time of `clock` (the queue passes its
// own).
[[nodiscard]] std::expected<void, QueueError> mark_started(  // from Queued
    Transfer& transfer, const Clock& clock = *runtime::system_clock());
[[nodiscard]] std::expected<void, QueueError> mark_completed(  // from Running
    Transfer& transfer, const Clock& clock = *runtime::system_clock());
[[nodiscard]] std::expected<void, QueueError> mark_failed(  // from Queued or Running
    Transfer& transfer, std::string message, const Clock& clock = *runtime::system_clock());
[[nodiscard]] std::expected<void, QueueError> mark_dead_letter(  // from any status
    Transfer& transfer, std::string message, const Clock& clock = *runtime::system_clock());

// One of the four state changes, as TransferQueue::update_transfer applies it.
struct TransferChange {
  enum class Kind { Start, Complete, Fail, DeadLetter };
  Kind kind = Kind::Start;
  std::string message;  // Fail and DeadLetter only

  static TransferChange start() { return {Kind::Start, {}}; }
  static TransferChange complete() { return {Kind::Complete, {}}; }
  static TransferChange fail(std::string text) { return {Kind::Fail, std::move(text)}; }
  static TransferChange dead_letter(std::string text) { return {Kind::DeadLetter, std::move(text)}; }
};

// The state change `change` names, with the guarantees of the mark_ functions.
[[nodiscard]] std::expected<void, QueueError> apply_change(Transfer& transfer, const TransferChange& change,
                                                           const Clock& clock);

}  // namespace zyr::core
