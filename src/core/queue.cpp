/*
 * Keeps transfer records in memory under two reader-writer locks. active_ holds unfinished
 * records. finished_ holds Completed and Failed records oldest first, and finished_index_ finds
 * them by id. dead_letter_ holds records moved out for good. Each public call takes its lock and
 * runs a *_locked step inside or_out_of_memory, which turns an allocation failure into the
 * out_of_memory result. The steps first build a Placement with place_for and only then erase and
 * link with noexcept calls, so a failed allocation leaves the maps unchanged. Changes that move
 * bytes_transferred are sent as progress events.
 */
#include "core/queue.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::core {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent::core::queue";
constexpr std::string_view kNoDeadLetterMessage = "Max retries exceeded";
// How often wait_for_running_transfers counts again while Running records remain.
constexpr auto kRunningPollPeriod = std::chrono::milliseconds(100);

std::unexpected<QueueError> out_of_memory() {
  return std::unexpected(QueueError::out_of_memory());
}

std::unexpected<QueueError> not_found(std::string_view id) {
  return std::unexpected(QueueError{QueueError::NotFound{std::string(id)}});
}

// A live record blocks a second add of its id. DeadLetter is neither live nor finished, so such a
// record stays in active_ and add_transfer may replace it.
bool is_live(TransferStatus status) {
  return status == TransferStatus::Queued || status == TransferStatus::Running ||
         status == TransferStatus::Paused;
}

// Finished records go to finished_ and count toward kFinishedTransfersKept; every other status
// goes to active_.
bool is_finished(TransferStatus status) {
  return status == TransferStatus::Completed || status == TransferStatus::Failed;
}

// Used both for live counts and to fold dropped records into dropped_, so a status keeps the same
// bucket after its record leaves.
void count_status(QueueStats& stats, TransferStatus status) {
  switch (status) {
    case TransferStatus::Completed:
      ++stats.completed;
      break;
    case TransferStatus::Running:
      ++stats.running;
      break;
    case TransferStatus::Queued:
    case TransferStatus::Paused:
      ++stats.pending;
      break;
    case TransferStatus::Failed:
    case TransferStatus::DeadLetter:
      ++stats.failed;
      break;
  }
}

// A map node of its own for `transfer`, ready to be linked into a map of
// records without allocating.
template <typename Map>
typename Map::node_type staged_node(Transfer transfer) {
  // The node is allocated in a throwaway map, so any failure happens before the target map is
  // touched; extract returns it with the key already set.
  Map staging;
  // The key is copied first because moving transfer into the map leaves its id unspecified.
  std::string id = transfer.id;
  staging.emplace(std::move(id), std::move(transfer));
  return staging.extract(staging.begin());
}

template <typename Map>
std::expected<std::optional<Transfer>, QueueError> copy_of(const Map& map, std::string_view id) {
  const auto found = map.find(id);
  // An absent id is a success holding an empty optional, not NotFound.
  if (found == map.end()) return std::optional<Transfer>();
  return std::optional<Transfer>(found->second);
}

}  // namespace

TransferQueue::TransferQueue(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::expected<void, QueueError> TransferQueue::add_transfer(Transfer transfer) {
  std::unique_lock lock(active_mutex_);
  // The second argument supplies the result when the step runs out of memory.
  return or_out_of_memory([&] { return add_locked(std::move(transfer)); }, out_of_memory);
}

std::expected<void, QueueError> TransferQueue::add_locked(Transfer transfer) {
  const auto found = active_.find(transfer.id);
  if (found != active_.end() && is_live(found->second.status)) {
    return std::unexpected(
        QueueError{QueueError::Protocol{fmt::format("Transfer with ID {} already exists", transfer.id)}});
  }
  // finished_index_ is searched only when active_ lacks the id, since an id lives in one of the
  // two.
  const auto finished = found == active_.end() ? finished_index_.find(transfer.id) : finished_index_.end();
  // Allocated before any erase: if this fails, the old record is still in its map.
  Placement placement = place_for(std::move(transfer));
  if (found != active_.end()) {
    active_.erase(found);
  } else if (finished != finished_index_.end()) {
    erase_finished(finished);
  }
  // For example, adding a Queued "a" while a Completed "a" sits in finished_ removes that record
  // and links the new one into active_.
  link(std::move(placement));
  return {};
}

std::expected<std::optional<Transfer>, QueueError> TransferQueue::get_transfer(std::string_view id) const {
  std::shared_lock lock(active_mutex_);
  return or_out_of_memory(
      [&]() -> std::expected<std::optional<Transfer>, QueueError> {
        if (auto finished = finished_index_.find(id); finished != finished_index_.end())
          return std::optional<Transfer>(finished->second->unpack());
        return copy_of(active_, id);  // an id is in one of the two only
      },
      out_of_memory);
}

std::expected<Transfer, QueueError> TransferQueue::update_transfer(std::string_view id,
                                                                   const TransferChange& change) {
  std::unique_lock lock(active_mutex_);
  return or_out_of_memory([&] { return update_locked(id, change); }, out_of_memory);
}

// The change is made on a copy, and the copy takes the record's place only
// once everything its new place needs is allocated.
std::expected<Transfer, QueueError> TransferQueue::update_locked(std::string_view id,
                                                                 const TransferChange& change) {
  if (auto found = active_.find(id); found != active_.end()) {
    const std::uint64_t bytes_before = found->second.bytes_transferred;
    Transfer changed = found->second;
    if (auto applied = apply_change(changed, change, *clock_); !applied)
      return std::unexpected(std::move(applied.error()));
    // Copied before changed is moved into its place, since the moved-from record cannot be
    // returned.
    Transfer result = changed;
    // A record that becomes Completed or Failed moves from active_ to finished_, which may drop
    // the oldest finished record.
    if (is_finished(changed.status)) {
      Placement placement = place_for(std::move(changed));
      active_.erase(found);
      link(std::move(placement));
    } else {
      // A record that is still unfinished is overwritten in place, so no new node is needed.
      found->second = std::move(changed);
    }
    // Reached only after the maps change, so a refused change sends no event.
    publish_progress(bytes_before, result);
    return result;
  }
  // A finished record takes only a change to DeadLetter, which makes it a
  // record that is never dropped.
  const auto finished = finished_index_.find(id);
  if (finished == finished_index_.end()) return not_found(id);
  Transfer changed = finished->second->unpack();
  const std::uint64_t bytes_before = changed.bytes_transferred;
  if (auto applied = apply_change(changed, change, *clock_); !applied)
    return std::unexpected(std::move(applied.error()));
  Transfer result = changed;
  // place_for picks the map by the changed status: DeadLetter goes to active_, a finished status
  // goes to the back of finished_ as the newest.
  Placement placement = place_for(std::move(changed));
  erase_finished(finished);
  link(std::move(placement));
  publish_progress(bytes_before, result);
  return result;
}

std::expected<Transfer, QueueError> TransferQueue::move_to_dead_letter(std::string_view id) {
  // Always the active map's lock first: the one place that holds two.
  std::unique_lock active_lock(active_mutex_);
  // Taking the locks in one fixed order keeps two callers from each holding one lock while waiting
  // for the other.
  std::unique_lock dead_letter_lock(dead_letter_mutex_);
  return or_out_of_memory([&] { return move_locked(id); }, out_of_memory);
}

std::expected<Transfer, QueueError> TransferQueue::move_locked(std::string_view id) {
  const auto found = active_.find(id);
  const auto finished = found == active_.end() ? finished_index_.find(id) : finished_index_.end();
  if (found == active_.end() && finished == finished_index_.end()) return not_found(id);
  Transfer transfer = found != active_.end() ? found->second : finished->second->unpack();
  // For example, a record whose error_message is "timeout" keeps it, and one with none gets "Max
  // retries exceeded".
  std::string message = transfer.error_message.value_or(std::string(kNoDeadLetterMessage));
  if (auto marked = mark_dead_letter(transfer, std::move(message), *clock_); !marked)
    return std::unexpected(std::move(marked.error()));
  Transfer result = transfer;
  // If the id is already dead-lettered, its node is reused by assignment and nothing is staged.
  const auto kept = dead_letter_.find(transfer.id);
  RecordMap::node_type node;
  if (kept == dead_letter_.end()) node = staged_node<RecordMap>(std::move(transfer));

  // The erase comes only after staging, so a failed allocation leaves the record in the active
  // map.
  if (found != active_.end()) {
    active_.erase(found);
  } else {
    erase_finished(finished);
  }
  if (kept != dead_letter_.end()) {
    // transfer was moved into a node only when no kept record existed, so here it is still whole.
    kept->second = std::move(transfer);
  } else {
    dead_letter_.insert(std::move(node));
  }
  return result;
}

std::expected<std::optional<Transfer>, QueueError> TransferQueue::get_dead_letter(std::string_view id) const {
  std::shared_lock lock(dead_letter_mutex_);
  return or_out_of_memory([&] { return copy_of(dead_letter_, id); }, out_of_memory);
}

QueueStats TransferQueue::queue_stats() const {
  std::shared_lock lock(active_mutex_);
  // Starts from the counts of dropped records, so the totals keep growing after records leave
  // finished_.
  QueueStats stats = dropped_;
  for (const auto& [id, transfer] : active_) count_status(stats, transfer.status);
  for (const auto& record : finished_) count_status(stats, record.status());
  return stats;
}

TransferQueue::Placement TransferQueue::place_for(Transfer transfer) {
  Placement placement;
  if (!is_finished(transfer.status)) {
    placement.active = staged_node<RecordMap>(std::move(transfer));
    return placement;
  }
  // A one-element list is built here so that link can splice it in without allocating.
  placement.finished.emplace_back(transfer);
  FinishedIndex staging;
  // The index key is a view of the id inside the list element; splicing moves no element, so the
  // key and the iterator stay valid.
  staging.emplace(placement.finished.front().id(), placement.finished.begin());
  placement.index = staging.extract(staging.begin());
  return placement;
}

void TransferQueue::link(Placement placement) noexcept {
  if (placement.active) {
    active_.insert(std::move(placement.active));
    return;
  }
  // The index entry's iterator stays valid across the splice.
  finished_index_.insert(std::move(placement.index));
  finished_.splice(finished_.end(), placement.finished);
  // For example, with 1000 kept, linking the 1001st drops the front: its status is counted, then
  // its index entry is erased before the list node its key views.
  while (finished_.size() > kFinishedTransfersKept) {
    count_status(dropped_, finished_.front().status());
    finished_index_.erase(finished_.front().id());
    finished_.pop_front();
  }
}

void TransferQueue::erase_finished(FinishedIndex::iterator entry) noexcept {
  // The iterator is saved because the entry is erased first; the list node goes last, so the
  // entry's key never views freed memory.
  const FinishedList::iterator record = entry->second;
  finished_index_.erase(entry);
  finished_.erase(record);
}

void TransferQueue::publish_progress(std::uint64_t bytes_before, const Transfer& after) {
  // A change that leaves the byte count alone, such as a status-only change, publishes nothing.
  if (after.bytes_transferred == bytes_before) return;
  // Nobody may listen, and an event that cannot be built or delivered is
  // dropped: the change it tells of is made either way.
  or_out_of_memory(
      [&] {
        TransferProgress progress{after.id, after.bytes_transferred, std::nullopt};
        // A bytes_total of 0 is sent as unknown (nullopt).
        if (after.bytes_total != 0) progress.bytes_total = after.bytes_total;
        (void)events_.send(std::move(progress));
      },
      [] {});
}

runtime::Task<std::uint64_t> TransferQueue::wait_for_running_transfers(
    std::chrono::nanoseconds timeout) const {
  const runtime::SteadyTime start = clock_->steady();
  for (;;) {
    // The count comes first, so a zero timeout still reports what runs.
    const std::uint64_t running = queue_stats().running;
    if (running == 0) co_return 0;
    // For example, with 2 running and a 250 ms timeout, it counts at 0, 100, 200 and about 300 ms,
    // then returns the last count.
    if (clock_->steady() - start >= timeout) co_return running;
    co_await clock_->sleep_for(kRunningPollPeriod);
  }
}

void TransferQueue::initiate_shutdown() {
  log::info(kLogTarget, "Initiating graceful shutdown");
  // Set before the signal, so a receiver woken by it sees is_shutting_down true.
  shutdown_flag_.exchange(true, std::memory_order_seq_cst);
  // Components watch the flag; the signal is for whoever subscribed, and one
  // that cannot be sent is as one nobody takes.
  or_out_of_memory([&] { (void)shutdown_signal_.send(std::monostate{}); }, [] {});
}

std::shared_ptr<TransferQueue> new_transfer_queue(std::shared_ptr<const Clock> clock) {
  return std::make_shared<TransferQueue>(std::move(clock));
}

}  // namespace zyr::core
