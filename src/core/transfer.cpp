/*
 * Builds Transfer records from requests and moves them between statuses: Queued to Running to
 * Completed, Queued or Running to Failed, and any status to DeadLetter; nothing here sets Paused.
 * Each mark_ function checks the current status, formats the clock's wall time into a local string
 * and only then writes the record, so a refused change leaves it untouched. guarded supplies
 * QueueError::out_of_memory as the result when memory runs out, and apply_change sends a
 * TransferChange to the matching mark_ function.
 */
#include "core/transfer.hpp"

#include <utility>

#include "util/out_of_memory.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zyr::core {
namespace {

// Transfer ids take the URN prefix in lower case only.
std::string hyphenated_uuid(std::string_view request_id) {
  auto parsed = uuid::parse(request_id, uuid::UrnPrefix::LowerCase);
  // An id that does not parse is replaced by a fresh new_v4 id rather than refused.
  return parsed ? std::move(*parsed) : uuid::new_v4();
}

std::string now_text(const Clock& clock) {
  return time::format_rfc3339_store(clock.wall());
}

// The error carries the current status word: asking a Completed record to start yields
// InvalidState with "completed".
std::unexpected<QueueError> invalid_state(TransferStatus status) {
  return std::unexpected(QueueError{QueueError::InvalidState{std::string(transfer_status_text(status))}});
}

// Runs a state change whose allocations all come before its first write to
// the record, so that running out of memory changes nothing.
template <typename Change>
std::expected<void, QueueError> guarded(Change&& change) {
  // The lambda passed second builds the out-of-memory error that is returned in place of the
  // change's own result.
  return or_out_of_memory(std::forward<Change>(change),
                          [] { return std::unexpected(QueueError::out_of_memory()); });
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
  // Reached only for a value outside the six named statuses, such as one cast from a stored byte
  // 6; it reads as "queued".
  return "queued";
}

Transfer transfer_from_request(const TransferRequest& request) {
  Transfer transfer;
  transfer.id = hyphenated_uuid(request.id);
  transfer.source = request.source;
  transfer.destination = request.destination;
  transfer.protocol = request.protocol;
  transfer.created_at = request.created_at;
  // Absent counts become 0, the same as Transfer's defaults.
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
  return guarded([&]() -> std::expected<void, QueueError> {
    if (transfer.status != TransferStatus::Queued) return invalid_state(transfer.status);
    // The timestamp is formatted before any field is written, so an allocation failure here leaves
    // status and times as they were.
    std::string now = now_text(clock);
    transfer.status = TransferStatus::Running;
    transfer.started_at = std::move(now);
    return {};
  });
}

std::expected<void, QueueError> mark_completed(Transfer& transfer, const Clock& clock) {
  return guarded([&]() -> std::expected<void, QueueError> {
    if (transfer.status != TransferStatus::Running) return invalid_state(transfer.status);
    std::string now = now_text(clock);
    transfer.status = TransferStatus::Completed;
    transfer.completed_at = std::move(now);
    return {};
  });
}

std::expected<void, QueueError> mark_failed(Transfer& transfer, std::string message, const Clock& clock) {
  return guarded([&]() -> std::expected<void, QueueError> {
    // Paused, Completed, Failed and DeadLetter records are refused.
    if (transfer.status != TransferStatus::Queued && transfer.status != TransferStatus::Running) {
      return invalid_state(transfer.status);
    }
    std::string now = now_text(clock);
    transfer.status = TransferStatus::Failed;
    transfer.error_message = std::move(message);
    transfer.completed_at = std::move(now);
    return {};
  });
}

std::expected<void, QueueError> mark_dead_letter(Transfer& transfer, std::string message,
                                                 const Clock& clock) {
  return guarded([&]() -> std::expected<void, QueueError> {
    // There is no status check, so a DeadLetter record can be marked again, which replaces its
    // message and completed_at.
    std::string now = now_text(clock);
    transfer.status = TransferStatus::DeadLetter;
    transfer.error_message = std::move(message);
    transfer.completed_at = std::move(now);
    return {};
  });
}

std::expected<void, QueueError> apply_change(Transfer& transfer, const TransferChange& change,
                                             const Clock& clock) {
  switch (change.kind) {
    case TransferChange::Kind::Start:
      return mark_started(transfer, clock);
    case TransferChange::Kind::Complete:
      return mark_completed(transfer, clock);
    case TransferChange::Kind::Fail:
      // change.message is const, so passing it to mark_failed's by-value parameter copies it; that
      // copy allocates and is therefore run inside guarded too.
      return guarded([&] { return mark_failed(transfer, change.message, clock); });
    case TransferChange::Kind::DeadLetter:
      return guarded([&] { return mark_dead_letter(transfer, change.message, clock); });
  }
  // Reached only for a kind outside the four named ones; the record is left alone and the call
  // succeeds.
  return {};
}

}  // namespace zyr::core
