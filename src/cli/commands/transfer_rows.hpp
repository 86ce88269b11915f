#pragma once
// The rows of the transfer listings (list-transfers, dead-letters):
// TransferSummary objects read from the transfers table (jobs/transfer_store)
// or taken from the dashboard as received, and how the listings print them.
//
// Local rows always have all nine keys; a dashboard row may lack any key or
// hold another JSON type there, so every reader takes a key as text (a JSON
// string) or as an integer (a JSON integer within the signed 64-bit range) or
// nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/listing.hpp"
#include "jobs/transfer_store.hpp"
#include "json/value.hpp"

namespace zyr::cli {

using jobs::TransferSummary;

// The key as text, or nothing when absent or not a JSON string.
std::optional<std::string> summary_text(const TransferSummary& row, std::string_view key);
// The key as an integer, or nothing when absent, not an integer or beyond i64.
std::optional<std::int64_t> summary_integer(const TransferSummary& row, std::string_view key);

// Merges by id (read as text, the empty text when there is none): local rows
// first in their order, then dashboard rows in theirs; a later row with a key
// seen before replaces the earlier one in its place.
std::vector<TransferSummary> merge_by_id(std::vector<TransferSummary> local,
                                         std::vector<TransferSummary> remote);

// Stable sort, newest first, by createdAt as text compared byte by byte (no
// text: the empty text, so those rows come last).
void sort_by_created_at_desc(std::vector<TransferSummary>& rows);

// "✓ completed", "→ running", "✗ failed", "⏳ queued", anything else "? <status>"
// ("unknown" when the row has no text status).
std::string status_cell(const TransferSummary& row);

// The key as text made safe for the terminal, "unknown" when it gives nothing,
// cut to `max_bytes` bytes when longer (0: never cut).
std::string text_cell(const TransferSummary& row, std::string_view key, std::size_t max_bytes = 0);

// The detail lines under a row, each indented by twelve spaces: Transferred
// (an integer bytesTransferred), Created (a text createdAt), Error (a text
// errorMessage, also when empty).
std::string detail_lines(const TransferSummary& row);

}  // namespace zyr::cli
