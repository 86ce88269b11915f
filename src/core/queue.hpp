#pragma once
// The in-memory bookkeeping of transfers: one Transfer record per attempt to
// move one file, and the TransferQueue that holds the records of attempts under
// way or finished (the active map), the records of transfers that failed for
// good (the dead-letter map) and the agent's shutdown signal. Nothing here is
// written to disk. Log target: zyr_agent::core::queue.
//
// The active map keeps only the newest kFinishedTransfersKept finished
// (Completed or Failed) records, so a queue shared by a long-lived agent stays
// the same size however many transfers run through it; what the older ones
// were is kept as counts, which queue_stats goes on reporting. Queued, Running,
// Paused and DeadLetter records and the dead-letter map are never dropped.
//
// Records change state only through mark_started, mark_completed, mark_failed
// and mark_dead_letter. Every time is UTC in the store form of
// time::format_rfc3339_store; every id is a hyphenated lower-case UUID.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/broadcast.hpp"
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
  std::string id;  // key in both maps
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

// Published when an update changes a record's bytes_transferred.
struct TransferProgress {
  std::string id;
  std::uint64_t bytes_transferred = 0;
  std::optional<std::uint64_t> bytes_total;  // absent when the record's total is 0
  bool operator==(const TransferProgress&) const = default;
};

// The error of queue operations and state changes. This module produces only
// Protocol, NotFound and InvalidState; the others exist for other users.
struct QueueError {
  struct Io {
    std::error_code code;
    bool operator==(const Io&) const = default;
  };
  struct Database {
    std::string message;
    bool operator==(const Database&) const = default;
  };
  struct Protocol {
    std::string message;
    bool operator==(const Protocol&) const = default;
  };
  struct NotFound {
    std::string id;
    bool operator==(const NotFound&) const = default;
  };
  struct InvalidState {
    std::string status;
    bool operator==(const InvalidState&) const = default;
  };
  struct ChecksumMismatch {
    std::string expected, actual;
    bool operator==(const ChecksumMismatch&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Compression {
    std::string message;
    bool operator==(const Compression&) const = default;
  };

  std::variant<Io, Database, Protocol, NotFound, InvalidState, ChecksumMismatch, Cancelled, Compression>
      value;

  // "I/O error: {}", "Database error: {}", "Protocol error: {}",
  // "Transfer not found: {}", "Invalid state for operation: current state is {}",
  // "Checksum mismatch: expected {}, got {}", "Transfer cancelled",
  // "Compression error: {}".
  std::string display() const;
  // The variant name with its fields: NotFound("…"), InvalidState("completed"),
  // ChecksumMismatch { expected: "…", actual: "…" }, Cancelled.
  std::string debug() const;

  bool operator==(const QueueError&) const = default;
};

// Builds a Queued record. The id is the request's id in hyphenated lower case
// when it is a UUID (32 hex digits, the hyphenated form, that form in braces or
// behind "urn:uuid:", digits in either case), else a fresh random v4 UUID.
// bandwidth_limit is max_bandwidth_mbps × 1,000,000, or -1 for 0. Cannot fail.
Transfer transfer_from_request(const TransferRequest& request);

// State changes on a record. A refused change leaves the record as it was and
// carries InvalidState with the current status text. "Now" is read once per
// change from the wall time of `clock` (the queue passes its own).
[[nodiscard]] std::expected<void, QueueError> mark_started(  // from Queued
    Transfer& transfer, const Clock& clock = *runtime::system_clock());
[[nodiscard]] std::expected<void, QueueError> mark_completed(  // from Running
    Transfer& transfer, const Clock& clock = *runtime::system_clock());
[[nodiscard]] std::expected<void, QueueError> mark_failed(  // from Queued or Running
    Transfer& transfer, std::string message, const Clock& clock = *runtime::system_clock());
[[nodiscard]] std::expected<void, QueueError> mark_dead_letter(  // from any status
    Transfer& transfer, std::string message, const Clock& clock = *runtime::system_clock());

// One of the four state changes, as update_transfer applies it.
struct TransferChange {
  enum class Kind { Start, Complete, Fail, DeadLetter };
  Kind kind = Kind::Start;
  std::string message;  // Fail and DeadLetter only

  static TransferChange start() { return {Kind::Start, {}}; }
  static TransferChange complete() { return {Kind::Complete, {}}; }
  static TransferChange fail(std::string text) { return {Kind::Fail, std::move(text)}; }
  static TransferChange dead_letter(std::string text) { return {Kind::DeadLetter, std::move(text)}; }
};

// How many finished (Completed or Failed) records the active map keeps; when
// one more finishes, the record that finished first leaves the map and only
// its status is counted.
inline constexpr std::size_t kFinishedTransfersKept = 1000;

// Counts over the active map, the finished records it no longer keeps
// included (each as the status it left with).
struct QueueStats {
  std::uint64_t completed = 0;  // Completed
  std::uint64_t running = 0;    // Running
  std::uint64_t pending = 0;    // Queued and Paused
  std::uint64_t failed = 0;     // Failed and DeadLetter
  bool operator==(const QueueStats&) const = default;
};

// Shared by reference counting between the tasks of the runtime; every member
// may be called from any thread. Each map has its own std::shared_mutex, taken
// and released inside one call and never held across a suspension, so the map
// operations below complete without suspending (they are plain calls, usable
// inside and outside tasks). Only move_to_dead_letter holds both locks, the
// active map's first. Every result is a copy: no caller keeps a reference into
// a map.
class TransferQueue final {
 public:
  // `clock` dates the state changes and times and paces
  // wait_for_running_transfers.
  explicit TransferQueue(std::shared_ptr<const Clock> clock = runtime::system_clock());
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Puts the record into the active map, in place of a finished record of its
  // id. Refused with Protocol "Transfer with ID {} already exists" while a
  // record of that id is Queued, Running or Paused; the map is then unchanged.
  [[nodiscard]] std::expected<void, QueueError> add_transfer(Transfer transfer);
  // Absent for an id the map never held and for a finished record that has
  // left it (more than kFinishedTransfersKept records finished after it).
  std::optional<Transfer> get_transfer(std::string_view id) const;
  // Applies the change to the active record; NotFound with the id, or the
  // change's InvalidState. Publishes a TransferProgress when the change moved
  // bytes_transferred (delivery failures ignored).
  [[nodiscard]] std::expected<Transfer, QueueError> update_transfer(std::string_view id,
                                                                    const TransferChange& change);
  // Takes the record out of the active map, marks it DeadLetter with its own
  // error_message (or "Max retries exceeded" when it has none) and keeps a copy
  // in the dead-letter map, replacing one of the same id.
  [[nodiscard]] std::expected<Transfer, QueueError> move_to_dead_letter(std::string_view id);
  std::optional<Transfer> get_dead_letter(std::string_view id) const;
  QueueStats queue_stats() const;

  // Counts the Running records, then sleeps 100 ms and counts again while less
  // than `timeout` has passed since the call; returns the last count (0 at
  // once when none runs, the count at once for a zero timeout). Suspends only
  // on the sleep seam, never under a lock. Cancels nothing.
  runtime::Task<std::uint64_t> wait_for_running_transfers(std::chrono::nanoseconds timeout) const;

  // Logs "Initiating graceful shutdown", sets the flag (sequentially consistent
  // exchange) and sends one message on the shutdown broadcast, ignoring that
  // nobody listens. May be called again: it logs again, the flag stays set.
  void initiate_shutdown();
  bool is_shutting_down() const { return shutdown_flag_.load(); }

  // Progress events (capacity 100) and the shutdown signal (capacity 1): a
  // receiver gets what is sent after it subscribed.
  BroadcastReceiver<TransferProgress> subscribe_events() const { return events_.subscribe(); }
  BroadcastReceiver<std::monostate> subscribe_shutdown() const { return shutdown_signal_.subscribe(); }

 private:
  // A finished (Completed or Failed) record as the queue keeps it: its texts
  // side by side in one block. The kept records are most of what a long-lived
  // agent's queue holds, and as Transfers each would cost seven blocks and
  // its eight string and three optional headers besides its texts.
  class FinishedRecord final {
   public:
    explicit FinishedRecord(const Transfer& transfer);
    Transfer unpack() const;
    // Points into the record's own block, which stays where it is for the
    // record's life.
    std::string_view id() const { return text(0); }
    TransferStatus status() const { return status_; }

   private:
    // id, source, destination, protocol, created_at, started_at, completed_at,
    // error_message, in this order.
    static constexpr std::size_t kTexts = 8;
    std::string_view text(std::size_t index) const;
    std::optional<std::string> optional_text(std::size_t index) const;

    std::unique_ptr<char[]> texts_;
    std::array<std::size_t, kTexts> ends_{};  // where each text ends in texts_
    std::uint64_t bytes_total_ = 0;
    std::uint64_t bytes_transferred_ = 0;
    std::int64_t bandwidth_limit_ = -1;
    TransferStatus status_ = TransferStatus::Completed;
    // Bits 0, 1, 2: started_at, completed_at, error_message is set.
    std::uint8_t present_ = 0;
  };
  // Oldest first, so the bound drops from the front; indexed by id.
  using FinishedList = std::list<FinishedRecord>;
  using FinishedIndex = std::map<std::string_view, FinishedList::iterator, std::less<>>;

  // Puts `transfer`, whose id the map its status calls for does not hold,
  // into that map, then drops the oldest finished records beyond the bound.
  // A caller moving a record between the maps inserts before it erases, so a
  // failed allocation leaves the record where it was. Called with
  // active_mutex_ held for writing.
  void insert_record(Transfer transfer);
  // Takes the finished record out of finished_ and its index.
  void erase_finished(FinishedIndex::iterator entry);

  std::shared_ptr<const Clock> clock_;
  // Guards active_, finished_, finished_index_ and dropped_. An id is in
  // active_ or in finished_, never in both once a call returns; together they
  // are the active map.
  mutable std::shared_mutex active_mutex_;
  // The records that are not finished: Queued, Running, Paused, and
  // DeadLetter ones (added so, or changed so by update_transfer).
  std::map<std::string, Transfer, std::less<>> active_;
  FinishedList finished_;
  FinishedIndex finished_index_;
  // The finished records dropped from finished_, by the status they had.
  QueueStats dropped_;
  BroadcastSender<TransferProgress> events_{100};
  mutable std::shared_mutex dead_letter_mutex_;
  std::map<std::string, Transfer, std::less<>> dead_letter_;
  std::atomic<bool> shutdown_flag_{false};
  BroadcastSender<std::monostate> shutdown_signal_{1};
};

// A new, empty queue with its shutdown flag clear. Cannot fail.
std::shared_ptr<TransferQueue> new_transfer_queue(
    std::shared_ptr<const Clock> clock = runtime::system_clock());

}  // namespace zyr::core
