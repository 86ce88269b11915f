#include "core/queue.hpp"

#include <array>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zyr::core {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent::core::queue";
constexpr std::string_view kNoDeadLetterMessage = "Max retries exceeded";
constexpr auto kRunningPollPeriod = std::chrono::milliseconds(100);

// Transfer ids take the URN prefix in lower case only.
std::string hyphenated_uuid(std::string_view request_id) {
  auto parsed = uuid::parse(request_id, uuid::UrnPrefix::LowerCase);
  return parsed ? std::move(*parsed) : uuid::new_v4();
}

std::string now_text(const Clock& clock) {
  return time::format_rfc3339_store(clock.wall());
}

QueueError invalid_state(TransferStatus status) {
  return {QueueError::InvalidState{std::string(transfer_status_text(status))}};
}

bool is_live(TransferStatus status) {
  return status == TransferStatus::Queued || status == TransferStatus::Running ||
         status == TransferStatus::Paused;
}

bool is_finished(TransferStatus status) {
  return status == TransferStatus::Completed || status == TransferStatus::Failed;
}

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

std::expected<void, QueueError> apply_change(Transfer& transfer, const TransferChange& change,
                                             const Clock& clock) {
  switch (change.kind) {
    case TransferChange::Kind::Start:
      return mark_started(transfer, clock);
    case TransferChange::Kind::Complete:
      return mark_completed(transfer, clock);
    case TransferChange::Kind::Fail:
      return mark_failed(transfer, change.message, clock);
    case TransferChange::Kind::DeadLetter:
      return mark_dead_letter(transfer, change.message, clock);
  }
  return {};
}

}  // namespace

std::string_view transfer_status_text(TransferStatus status) {
  switch (status) {
    case TransferStatus::Queued:
      return "queued";
    case TransferStatus::Running:
      return "running";
    case TransferStatus::Paused:
      return "paused";
    case TransferStatus::Completed:
      return "completed";
    case TransferStatus::Failed:
      return "failed";
    case TransferStatus::DeadLetter:
      return "dead_letter";
  }
  return "queued";
}

std::string QueueError::display() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, Io>) {
          return fmt::format("I/O error: {}", os_error_text(error.code));
        } else if constexpr (std::is_same_v<E, Database>) {
          return fmt::format("Database error: {}", error.message);
        } else if constexpr (std::is_same_v<E, Protocol>) {
          return fmt::format("Protocol error: {}", error.message);
        } else if constexpr (std::is_same_v<E, NotFound>) {
          return fmt::format("Transfer not found: {}", error.id);
        } else if constexpr (std::is_same_v<E, InvalidState>) {
          return fmt::format("Invalid state for operation: current state is {}", error.status);
        } else if constexpr (std::is_same_v<E, ChecksumMismatch>) {
          return fmt::format("Checksum mismatch: expected {}, got {}", error.expected, error.actual);
        } else if constexpr (std::is_same_v<E, Cancelled>) {
          return "Transfer cancelled";
        } else {
          static_assert(std::is_same_v<E, Compression>);
          return fmt::format("Compression error: {}", error.message);
        }
      },
      value);
}

std::string QueueError::debug() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, Io>) {
          return fmt::format("Io({})", text::quote_debug(os_error_text(error.code)));
        } else if constexpr (std::is_same_v<E, Database>) {
          return fmt::format("Database({})", text::quote_debug(error.message));
        } else if constexpr (std::is_same_v<E, Protocol>) {
          return fmt::format("Protocol({})", text::quote_debug(error.message));
        } else if constexpr (std::is_same_v<E, NotFound>) {
          return fmt::format("NotFound({})", text::quote_debug(error.id));
        } else if constexpr (std::is_same_v<E, InvalidState>) {
          return fmt::format("InvalidState({})", text::quote_debug(error.status));
        } else if constexpr (std::is_same_v<E, ChecksumMismatch>) {
          return fmt::format("ChecksumMismatch {{ expected: {}, actual: {} }}",
                             text::quote_debug(error.expected), text::quote_debug(error.actual));
        } else if constexpr (std::is_same_v<E, Cancelled>) {
          return "Cancelled";
        } else {
          static_assert(std::is_same_v<E, Compression>);
          return fmt::format("Compression({})", text::quote_debug(error.message));
        }
      },
      value);
}

Transfer transfer_from_request(const TransferRequest& request) {
  Transfer transfer;
  transfer.id = hyphenated_uuid(request.id);
  transfer.source = request.source;
  transfer.destination = request.destination;
  transfer.protocol = request.protocol;
  transfer.created_at = request.created_at;
  transfer.bytes_total = request.bytes_total.value_or(0);
  transfer.bytes_transferred = request.bytes_transferred.value_or(0);
  // 1 Mbps is taken as 1,000,000 bytes per second; the product of a 32-bit
  // count and 10^6 always fits in 64 bits.
  transfer.bandwidth_limit = request.max_bandwidth_mbps == 0
                                 ? -1
                                 : static_cast<std::int64_t>(request.max_bandwidth_mbps) * 1'000'000;
  transfer.status = TransferStatus::Queued;
  return transfer;
}

std::expected<void, QueueError> mark_started(Transfer& transfer, const Clock& clock) {
  if (transfer.status != TransferStatus::Queued) return std::unexpected(invalid_state(transfer.status));
  transfer.status = TransferStatus::Running;
  transfer.started_at = now_text(clock);
  return {};
}

std::expected<void, QueueError> mark_completed(Transfer& transfer, const Clock& clock) {
  if (transfer.status != TransferStatus::Running) return std::unexpected(invalid_state(transfer.status));
  transfer.status = TransferStatus::Completed;
  transfer.completed_at = now_text(clock);
  return {};
}

std::expected<void, QueueError> mark_failed(Transfer& transfer, std::string message, const Clock& clock) {
  if (transfer.status != TransferStatus::Queued && transfer.status != TransferStatus::Running) {
    return std::unexpected(invalid_state(transfer.status));
  }
  transfer.status = TransferStatus::Failed;
  transfer.error_message = std::move(message);
  transfer.completed_at = now_text(clock);
  return {};
}

std::expected<void, QueueError> mark_dead_letter(Transfer& transfer, std::string message,
                                                 const Clock& clock) {
  transfer.status = TransferStatus::DeadLetter;
  transfer.error_message = std::move(message);
  transfer.completed_at = now_text(clock);
  return {};
}

TransferQueue::TransferQueue(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::expected<void, QueueError> TransferQueue::add_transfer(Transfer transfer) {
  std::unique_lock lock(active_mutex_);
  auto found = active_.find(transfer.id);
  if (found != active_.end() && is_live(found->second.transfer.status)) {
    return std::unexpected(
        QueueError{QueueError::Protocol{fmt::format("Transfer with ID {} already exists", transfer.id)}});
  }
  if (found != active_.end()) {
    forget_finished(found->second);
    found->second.transfer = std::move(transfer);
  } else {
    std::string id = transfer.id;
    found = active_.emplace(std::move(id), ActiveRecord{std::move(transfer), std::nullopt}).first;
  }
  note_status(found);
  return {};
}

std::optional<Transfer> TransferQueue::get_transfer(std::string_view id) const {
  std::shared_lock lock(active_mutex_);
  auto found = active_.find(id);
  if (found == active_.end()) return std::nullopt;
  return found->second.transfer;
}

std::expected<Transfer, QueueError> TransferQueue::update_transfer(std::string_view id,
                                                                   const TransferChange& change) {
  std::unique_lock lock(active_mutex_);
  auto found = active_.find(id);
  if (found == active_.end()) return std::unexpected(QueueError{QueueError::NotFound{std::string(id)}});
  Transfer& transfer = found->second.transfer;
  const std::uint64_t bytes_before = transfer.bytes_transferred;
  if (auto applied = apply_change(transfer, change, *clock_); !applied)
    return std::unexpected(std::move(applied.error()));
  if (transfer.bytes_transferred != bytes_before) {
    TransferProgress progress{transfer.id, transfer.bytes_transferred, std::nullopt};
    if (transfer.bytes_total != 0) progress.bytes_total = transfer.bytes_total;
    // Nobody may listen: an undelivered event is dropped.
    (void)events_.send(std::move(progress));
  }
  Transfer changed = transfer;
  note_status(found);
  return changed;
}

std::expected<Transfer, QueueError> TransferQueue::move_to_dead_letter(std::string_view id) {
  // Always the active map's lock first: the one place that holds two.
  std::unique_lock active_lock(active_mutex_);
  std::unique_lock dead_letter_lock(dead_letter_mutex_);
  auto found = active_.find(id);
  if (found == active_.end()) return std::unexpected(QueueError{QueueError::NotFound{std::string(id)}});
  forget_finished(found->second);
  Transfer transfer = std::move(found->second.transfer);
  active_.erase(found);
  std::string message = transfer.error_message.value_or(std::string(kNoDeadLetterMessage));
  (void)mark_dead_letter(transfer, std::move(message), *clock_);
  dead_letter_.insert_or_assign(transfer.id, transfer);
  return transfer;
}

std::optional<Transfer> TransferQueue::get_dead_letter(std::string_view id) const {
  std::shared_lock lock(dead_letter_mutex_);
  auto found = dead_letter_.find(id);
  if (found == dead_letter_.end()) return std::nullopt;
  return found->second;
}

QueueStats TransferQueue::queue_stats() const {
  std::shared_lock lock(active_mutex_);
  QueueStats stats = dropped_;
  for (const auto& [id, record] : active_) count_status(stats, record.transfer.status);
  return stats;
}

void TransferQueue::note_status(ActiveMap::iterator record) {
  ActiveRecord& entry = record->second;
  const bool finished = is_finished(entry.transfer.status);
  if (finished && !entry.finished_at) {
    finished_.push_back(record->first);
    entry.finished_at = std::prev(finished_.end());
  } else if (!finished) {
    forget_finished(entry);
  }
  while (finished_.size() > kFinishedTransfersKept) {
    const auto oldest = active_.find(finished_.front());
    count_status(dropped_, oldest->second.transfer.status);
    finished_.pop_front();
    active_.erase(oldest);
  }
}

void TransferQueue::forget_finished(ActiveRecord& record) {
  if (!record.finished_at) return;
  finished_.erase(*record.finished_at);
  record.finished_at.reset();
}

runtime::Task<std::uint64_t> TransferQueue::wait_for_running_transfers(
    std::chrono::nanoseconds timeout) const {
  const runtime::SteadyTime start = clock_->steady();
  for (;;) {
    // The count comes first, so a zero timeout still reports what runs.
    const std::uint64_t running = queue_stats().running;
    if (running == 0) co_return 0;
    if (clock_->steady() - start >= timeout) co_return running;
    co_await clock_->sleep_for(kRunningPollPeriod);
  }
}

void TransferQueue::initiate_shutdown() {
  log::info(kLogTarget, "Initiating graceful shutdown");
  shutdown_flag_.exchange(true, std::memory_order_seq_cst);
  // Components watch the flag; the signal is for whoever subscribed.
  (void)shutdown_signal_.send(std::monostate{});
}

std::shared_ptr<TransferQueue> new_transfer_queue(std::shared_ptr<const Clock> clock) {
  return std::make_shared<TransferQueue>(std::move(clock));
}

}  // namespace zyr::core
