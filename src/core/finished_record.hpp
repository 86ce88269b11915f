#pragma once
// A finished (Completed or Failed) transfer record as the queue keeps it: its
// texts side by side in one block. The kept records are most of what a
// long-lived agent's queue holds, and as Transfers each would cost seven
// blocks and its eight string and three optional headers besides its texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/transfer.hpp"

namespace zyr::core {

class FinishedRecord final {
 public:
  // Allocates the record's one block (std::bad_alloc when it cannot).
  explicit FinishedRecord(const Transfer& transfer);
  // The record as it was given (std::bad_alloc when its copy cannot be made).
  Transfer unpack() const;
  // Points into the record's own block, which stays where it is for the
  // record's life.
  std::string_view id() const { return text(0); }
  TransferStatus status() const { return status_; }

 private:
  // id, source, destination, protocol, created_at, started_at, completed_at,
  // error_message, in this order.
  static constexpr std::size_t kTexts = 8;
  static constexpr std::size_t kOptionalTexts = 3;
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

}  // namespace zyr::core
