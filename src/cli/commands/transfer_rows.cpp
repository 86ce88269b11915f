#include "cli/commands/transfer_rows.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace zyr::cli {
namespace {

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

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

std::expected<void, std::string> check_uuid_text(std::string_view text) {
  std::string_view body = text;
  if (starts_with_ignoring_case(body, "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}'))
      return std::unexpected(std::string("invalid form: an opening brace without a closing one"));
    body = body.substr(1, body.size() - 2);
  }
  const bool wrapped = body.size() != text.size();
  if (body.size() != 36 && (wrapped || body.size() != 32))
    return std::unexpected(fmt::format(
        "invalid length: expected 32 hexadecimal digits or the hyphenated form of 36 characters, found {} "
        "bytes",
        body.size()));
  const bool hyphenated = body.size() == 36;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (body[i] != '-')
        return std::unexpected(fmt::format(
            "invalid group structure: expected a hyphen at character {} of the hyphenated form", i + 1));
      continue;
    }
    if (!is_hex(body[i]))
      return std::unexpected(
          fmt::format("invalid character: expected a hexadecimal digit at character {} of the UUID", i + 1));
  }
  return {};
}

}  // namespace zyr::cli
