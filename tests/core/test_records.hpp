#pragma once
// The transfer records the queue tests start from.

#include <string>
#include <vector>

#include "core/transfer.hpp"

namespace zyr::core::test_records {

inline constexpr const char* kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

inline const std::vector<TransferStatus> kAllStatuses = {TransferStatus::Queued, TransferStatus::Running,
                                                         TransferStatus::Paused, TransferStatus::Completed,
                                                         TransferStatus::Failed, TransferStatus::DeadLetter};

// A record of `id` in `status` with fixed paths, protocol and creation time.
inline Transfer record_in(TransferStatus status, std::string id = kId) {
  Transfer transfer;
  transfer.id = std::move(id);
  transfer.source = "/data/in.csv";
  transfer.destination = "/data/out.csv";
  transfer.protocol = "local";
  transfer.created_at = "2026-01-31T12:00:00+00:00";
  transfer.status = status;
  return transfer;
}

}  // namespace zyr::core::test_records
