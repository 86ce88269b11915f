/*
 * Implements the row helpers of the transfer listings. Every function reads a row only through
 * summary_text and summary_integer, so a missing or wrongly typed key is handled the same way
 * everywhere. merge_by_id and sort_by_created_at_desc reshape the whole list before printing. The
 * cell and detail functions then render one row each, passing every shown text through
 * text_for_terminal.
 */
#include "cli/commands/transfer_rows.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace zyr::cli {
namespace {

// Twelve spaces, the indent of every detail line.
constexpr std::string_view kDetailIndent = "            ";

}  // namespace

std::optional<std::string> summary_text(const TransferSummary& row, std::string_view key) {
  const json::Value* value = row.find(key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return *value->as_string();
}

std::optional<std::int64_t> summary_integer(const TransferSummary& row, std::string_view key) {
  const json::Value* value = row.find(key);
  if (value == nullptr || value->as_number() == nullptr) return std::nullopt;
  return value->as_number()->as_i64();
}

std::vector<TransferSummary> merge_by_id(std::vector<TransferSummary> local,
                                         std::vector<TransferSummary> remote) {
  std::vector<TransferSummary> merged;
  std::unordered_map<std::string, std::size_t> position;
  // Rows without a text id all share the empty key, so when there are several such rows only the
  // last survives, in the place of the first.
  const auto put = [&](TransferSummary row) {
    std::string key = summary_text(row, "id").value_or("");
    if (const auto found = position.find(key); found != position.end()) {
      merged[found->second] = std::move(row);
      return;
    }
    position.emplace(std::move(key), merged.size());
    merged.push_back(std::move(row));
  };
  for (TransferSummary& row : local) put(std::move(row));
  for (TransferSummary& row : remote) put(std::move(row));
  return merged;
}

void sort_by_created_at_desc(std::vector<TransferSummary>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TransferSummary& a, const TransferSummary& b) {
    // Greater-than puts the larger text first. A row with no createdAt compares as the empty text,
    // which is smaller than any other, and stable_sort keeps such rows in their merged order at
    // the end.
    return summary_text(a, "createdAt").value_or("") > summary_text(b, "createdAt").value_or("");
  });
}

std::string status_cell(const TransferSummary& row) {
  const std::string status = summary_text(row, "status").value_or("unknown");
  std::string_view symbol = "?";
  if (status == "completed") symbol = "✓";
  if (status == "running") symbol = "→";
  if (status == "failed") symbol = "✗";
  if (status == "queued") symbol = "⏳";
  return fmt::format("{} {}", symbol, text_for_terminal(status));
}

std::string text_cell(const TransferSummary& row, std::string_view key, std::size_t max_bytes) {
  const std::string text = text_for_terminal(summary_text(row, key).value_or("unknown"));
  // The cut is made on the text after text_for_terminal, so max_bytes counts the bytes that reach
  // the terminal.
  return max_bytes == 0 ? text : cut_cell(text, max_bytes);
}

std::string detail_lines(const TransferSummary& row) {
  std::string lines;
  if (const auto bytes = summary_integer(row, "bytesTransferred"))
    lines += fmt::format("{}Transferred: {} bytes\n", kDetailIndent, *bytes);
  if (const auto created = summary_text(row, "createdAt"))
    lines += fmt::format("{}Created: {}\n", kDetailIndent, text_for_terminal(*created));
  if (const auto error = summary_text(row, "errorMessage"))
    lines += fmt::format("{}Error: {}\n", kDetailIndent, text_for_terminal(*error));
  return lines;
}

}  // namespace zyr::cli
