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

TransferQueue::FinishedRecord::FinishedRecord(const Transfer& transfer)
    : bytes_total_(transfer.bytes_total),
      bytes_transferred_(transfer.bytes_transferred),
      bandwidth_limit_(transfer.bandwidth_limit),
      status_(transfer.status) {
  const std::array<const std::optional<std::string>*, 3> optional = {
      &transfer.started_at, &transfer.completed_at, &transfer.error_message};
  std::array<std::string_view, kTexts> texts = {transfer.id, transfer.source, transfer.destination,
                                                transfer.protocol, transfer.created_at};
  for (std::size_t n = 0; n < optional.size(); ++n) {
    if (!*optional[n]) continue;
    present_ |= static_cast<std::uint8_t>(1U << n);
    texts[kTexts - optional.size() + n] = **optional[n];
  }
  std::size_t end = 0;
  for (std::size_t n = 0; n < kTexts; ++n) {
    end += texts[n].size();
    ends_[n] = end;
  }
  texts_ = std::make_unique_for_overwrite<char[]>(end);
  for (std::size_t n = 0; n < kTexts; ++n)
    texts[n].copy(texts_.get() + ends_[n] - texts[n].size(), texts[n].size());
}

std::string_view TransferQueue::FinishedRecord::text(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return {texts_.get() + begin, ends_[index] - begin};
}

std::optional<std::string> TransferQueue::FinishedRecord::optional_text(std::size_t index) const {
  const std::size_t bit = index - (kTexts - 3);
  if ((present_ & (1U << bit)) == 0) return std::nullopt;
  return std::string(text(index));
}

Transfer TransferQueue::FinishedRecord::unpack() const {
  Transfer transfer;
  transfer.id = text(0);
  transfer.source = text(1);
  transfer.destination = text(2);
  transfer.protocol = text(3);
  transfer.status = status_;
  transfer.bytes_total = bytes_total_;
  transfer.bytes_transferred = bytes_transferred_;
  transfer.bandwidth_limit = bandwidth_limit_;
  transfer.created_at = text(4);
  transfer.started_at = optional_text(5);
  transfer.completed_at = optional_text(6);
  transfer.error_message = optional_text(7);
  return transfer;
}

TransferQueue::TransferQueue(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::expected<void, QueueError> TransferQueue::add_transfer(Transfer transfer) {
  std::unique_lock lock(active_mutex_);
  if (auto found = active_.find(transfer.id); found != active_.end()) {
    if (is_live(found->second.status)) {
      return std::unexpected(
          QueueError{QueueError::Protocol{fmt::format("Transfer with ID {} already exists", transfer.id)}});
    }
    active_.erase(found);
  } else if (auto finished = finished_index_.find(transfer.id); finished != finished_index_.end()) {
    erase_finished(finished);
  }
  insert_record(std::move(transfer));
  return {};
}

std::optional<Transfer> TransferQueue::get_transfer(std::string_view id) const {
  std::shared_lock lock(active_mutex_);
  if (auto found = active_.find(id); found != active_.end()) return found->second;
  if (auto finished = finished_index_.find(id); finished != finished_index_.end())
    return finished->second->unpack();
  return std::nullopt;
}

std::expected<Transfer, QueueError> TransferQueue::update_transfer(std::string_view id,
                                                                   const TransferChange& change) {
  std::unique_lock lock(active_mutex_);
  const auto apply = [&](Transfer& transfer) -> std::expected<void, QueueError> {
    const std::uint64_t bytes_before = transfer.bytes_transferred;
    if (auto applied = apply_change(transfer, change, *clock_); !applied) return applied;
    if (transfer.bytes_transferred != bytes_before) {
      TransferProgress progress{transfer.id, transfer.bytes_transferred, std::nullopt};
      if (transfer.bytes_total != 0) progress.bytes_total = transfer.bytes_total;
      // Nobody may listen: an undelivered event is dropped.
      (void)events_.send(std::move(progress));
    }
    return {};
  };
  if (auto found = active_.find(id); found != active_.end()) {
    if (auto applied = apply(found->second); !applied) return std::unexpected(std::move(applied.error()));
    Transfer changed = found->second;
    if (is_finished(changed.status)) {
      insert_record(changed);
      active_.erase(found);
    }
    return changed;
  }
  // A finished record takes only a change to DeadLetter, which makes it a
  // record that is never dropped.
  auto finished = finished_index_.find(id);
  if (finished == finished_index_.end())
    return std::unexpected(QueueError{QueueError::NotFound{std::string(id)}});
  Transfer changed = finished->second->unpack();
  if (auto applied = apply(changed); !applied) return std::unexpected(std::move(applied.error()));
  insert_record(changed);
  erase_finished(finished);
  return changed;
}

std::expected<Transfer, QueueError> TransferQueue::move_to_dead_letter(std::string_view id) {
  // Always the active map's lock first: the one place that holds two.
  std::unique_lock active_lock(active_mutex_);
  std::unique_lock dead_letter_lock(dead_letter_mutex_);
  Transfer transfer;
  if (auto found = active_.find(id); found != active_.end()) {
    transfer = std::move(found->second);
    active_.erase(found);
  } else if (auto finished = finished_index_.find(id); finished != finished_index_.end()) {
    transfer = finished->second->unpack();
    erase_finished(finished);
  } else {
    return std::unexpected(QueueError{QueueError::NotFound{std::string(id)}});
  }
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
  for (const auto& [id, transfer] : active_) count_status(stats, transfer.status);
  for (const auto& record : finished_) count_status(stats, record.status());
  return stats;
}

void TransferQueue::insert_record(Transfer transfer) {
  if (!is_finished(transfer.status)) {
    std::string id = transfer.id;
    active_.emplace(std::move(id), std::move(transfer));
    return;
  }
  // Built apart and spliced in, so a failed allocation changes nothing.
  FinishedList record;
  record.emplace_back(transfer);
  finished_index_.emplace(record.front().id(), record.begin());
  finished_.splice(finished_.end(), record);
  while (finished_.size() > kFinishedTransfersKept) {
    count_status(dropped_, finished_.front().status());
    finished_index_.erase(finished_.front().id());
    finished_.pop_front();
  }
}

void TransferQueue::erase_finished(FinishedIndex::iterator entry) {
  const FinishedList::iterator record = entry->second;
  finished_index_.erase(entry);
  finished_.erase(record);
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
