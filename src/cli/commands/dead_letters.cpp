/*
 * Lists the transfers the store reports as dead letters, as a fixed-width table with detail lines
 * after each row, or prints a note when there are none. Configuration is loaded and its errors
 * reported before the database opens. Any failure returns before the listing is printed.
 */
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/agent_database.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/transfer_rows.hpp"
#include "cli/config_report.hpp"
#include "jobs/transfer_store.hpp"

namespace zyr::cli {
namespace {

// Each row below builds exactly four cells in this order, and table_line pairs them with these
// columns.
constexpr std::array<Column, 4> kColumns = {
    {{"ID", 40}, {"Protocol", 20}, {"Source", 30}, {"Destination", 30}}};

constexpr std::string_view kRetryHint = "Use 'zyr-agent-cli retry --transfer-id <id>' to retry a transfer.\n";

}  // namespace

runtime::Task<CommandResult> cmd_dead_letters(command::DeadLetters args, Console& console) {
  auto loaded = load_command_config(args.config, console);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Opens with the default DataFiles::Store, so only the store's files are checked, not the PID
  // file.
  auto database = open_agent_database();
  if (!database) co_return std::unexpected(std::move(database.error()));
  auto rows = jobs::list_dead_letter_transfers(database->connection);
  if (!rows) co_return std::unexpected(CommandError::message(rows.error()));

  if (rows->empty()) {
    console.out(
        fmt::format("No dead letter transfers found.\n\nNote: Dead letter transfers are transfers that "
                    "failed after max retries.\n{}",
                    kRetryHint));
    co_return CommandResult{};
  }
  std::string text = fmt::format("Dead Letter Transfers ({}):\n", rows->size());
  text += table_header(kColumns);
  for (const TransferSummary& row : *rows) {
    const std::array<std::string, 4> cells = {text_cell(row, "id"), text_cell(row, "protocol"),
                                              text_cell(row, "source", 30),
                                              text_cell(row, "destination", 30)};
    text += table_line(kColumns, cells);
    text += detail_lines(row);
  }
  // The retry hint ends both the empty and the full listing.
  text += fmt::format("\n{}", kRetryHint);
  console.out(text);
  co_return CommandResult{};
}

}  // namespace zyr::cli
