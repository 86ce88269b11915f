#pragma once
// The in-memory bookkeeping of transfers: the TransferQueue holds the records
// (core/transfer.hpp) of attempts under way or finished (the active map), the
// records of transfers that failed for good (the dead-letter map) and the
// agent's shutdown signal. Nothing here is written to disk. Log target:
// zyr_agent::core::queue.
//
// The active map keeps only the newest kFinishedTransfersKept finished
// (Completed or Failed) records, so a queue shared by a long-lived agent stays
// the same size however many transfers run through it; what the older ones
// were is kept as counts, which queue_stats goes on reporting. Queued, Running,
// Paused and DeadLetter records and the dead-letter map are never dropped.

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
#include <variant>

#include "core/broadcast.hpp"
#include "core/finished_record.hpp"
#include "core/queue_error.hpp"
#include "core/transfer.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core {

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
//
// An operation that runs out of memory returns QueueError::out_of_memory and
// leaves both maps exactly as they were: each allocates all it needs before
// it changes anything.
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
  [[nodiscard]] std::expected<std::optional<Transfer>, QueueError> get_transfer(std::string_view id) const;
  // Applies the change to the active record; NotFound with the id, or the
  // change's InvalidState. Publishes a TransferProgress when the change moved
  // bytes_transferred (delivery failures ignored).
  [[nodiscard]] std::expected<Transfer, QueueError> update_transfer(std::string_view id,
                                                                    const TransferChange& change);
  // Takes the record out of the active map, marks it DeadLetter with its own
  // error_message (or "Max retries exceeded" when it has none) and keeps a copy
  // in the dead-letter map, replacing one of the same id.
  [[nodiscard]] std::expected<Transfer, QueueError> move_to_dead_letter(std::string_view id);
  [[nodiscard]] std::expected<std::optional<Transfer>, QueueError> get_dead_letter(std::string_view id) const;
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
  using RecordMap = std::map<std::string, Transfer, std::less<>>;
  // Oldest first, so the bound drops from the front; indexed by id.
  using FinishedList = std::list<FinishedRecord>;
  using FinishedIndex = std::map<std::string_view, FinishedList::iterator, std::less<>>;

  // A record's place in the active map, allocated in full: linking it in
  // allocates nothing and cannot fail. A record that is not finished comes
  // as a node of active_; a finished one alone in its list, with the node of
  // its index entry.
  struct Placement {
    RecordMap::node_type active;
    FinishedList finished;
    FinishedIndex::node_type index;
  };
  // Allocates the place of `transfer` in the map its status calls for.
  static Placement place_for(Transfer transfer);
  // Links in a place whose id neither map holds, then drops the oldest
  // finished records beyond the bound. Called with active_mutex_ held for
  // writing.
  void link(Placement placement) noexcept;
  // Takes the finished record out of finished_ and its index.
  void erase_finished(FinishedIndex::iterator entry) noexcept;

  std::expected<void, QueueError> add_locked(Transfer transfer);
  std::expected<Transfer, QueueError> update_locked(std::string_view id, const TransferChange& change);
  std::expected<Transfer, QueueError> move_locked(std::string_view id);
  // Sends the event for a change that moved bytes_transferred, if it did.
  void publish_progress(std::uint64_t bytes_before, const Transfer& after);

  std::shared_ptr<const Clock> clock_;
  // Guards active_, finished_, finished_index_ and dropped_. An id is in
  // active_ or in finished_, never in both once a call returns; together they
  // are the active map.
  mutable std::shared_mutex active_mutex_;
  // The records that are not finished: Queued, Running, Paused, and
  // DeadLetter ones (added so, or changed so by update_transfer).
  RecordMap active_;
  FinishedList finished_;
  FinishedIndex finished_index_;
  // The finished records dropped from finished_, by the status they had.
  QueueStats dropped_;
  BroadcastSender<TransferProgress> events_{100};
  mutable std::shared_mutex dead_letter_mutex_;
  RecordMap dead_letter_;
  std::atomic<bool> shutdown_flag_{false};
  BroadcastSender<std::monostate> shutdown_signal_{1};
};

// A new, empty queue with its shutdown flag clear. Cannot fail (but for
// std::bad_alloc, as for any object made).
std::shared_ptr<TransferQueue> new_transfer_queue(
    std::shared_ptr<const Clock> clock = runtime::system_clock());

}  // namespace zyr::core
