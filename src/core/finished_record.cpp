/*
 * Packs a Transfer's eight texts into one character block, recording where each ends and which
 * optional texts are present, and rebuilds the Transfer from them. The constructor computes
 * offsets before copying; text slices by offset, and optional_text also consults the presence
 * bits.
 */
#include "core/finished_record.hpp"

namespace zyr::core {

FinishedRecord::FinishedRecord(const Transfer& transfer)
    : bytes_total_(transfer.bytes_total),
      bytes_transferred_(transfer.bytes_transferred),
      bandwidth_limit_(transfer.bandwidth_limit),
      status_(transfer.status) {
  const std::array<const std::optional<std::string>*, kOptionalTexts> optional = {
      &transfer.started_at, &transfer.completed_at, &transfer.error_message};
  std::array<std::string_view, kTexts> texts = {transfer.id, transfer.source, transfer.destination,
                                                transfer.protocol, transfer.created_at};
  for (std::size_t n = 0; n < optional.size(); ++n) {
    if (!*optional[n]) continue;
    present_ |= static_cast<std::uint8_t>(1U << n);
    // The optional texts take the last three places, so started_at goes to index 5. One that is
    // absent stays an empty view; its bit tells it apart from a present empty string.
    texts[kTexts - optional.size() + n] = **optional[n];
  }
  std::size_t end = 0;
  for (std::size_t n = 0; n < kTexts; ++n) {
    end += texts[n].size();
    // Example: id "ab" and source "xyz" give ends 2 and 5.
    ends_[n] = end;
  }
  // Every byte is written by the copies below, so the block is not zero-filled first.
  texts_ = std::make_unique_for_overwrite<char[]>(end);
  for (std::size_t n = 0; n < kTexts; ++n)
    texts[n].copy(texts_.get() + ends_[n] - texts[n].size(), texts[n].size());
}

std::string_view FinishedRecord::text(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return {texts_.get() + begin, ends_[index] - begin};
}

std::optional<std::string> FinishedRecord::optional_text(std::size_t index) const {
  // Maps indexes 5, 6 and 7 to bits 0, 1 and 2.
  const std::size_t bit = index - (kTexts - kOptionalTexts);
  if ((present_ & (1U << bit)) == 0) return std::nullopt;
  return std::string(text(index));
}

Transfer FinishedRecord::unpack() const {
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

}  // namespace zyr::core
