/*
 * Lists recent transfers: the local database's rows merged with the ones the dashboard reports for
 * this agent, newest first, cut to the requested limit. Local rows are read before the dashboard
 * is asked, and a local read failure ends the command. Dashboard problems only add a note or a
 * warning and leave the local rows. The whole table is built into one string and written once.
 */
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/agent_database.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/transfer_rows.hpp"
#include "cli/config_report.hpp"
#include "cli/dashboard_from_config.hpp"
#include "jobs/transfer_store.hpp"

namespace zyr::cli {
namespace {

constexpr std::array<Column, 4> kColumns = {
    {{"Status", 12}, {"Protocol", 20}, {"Source", 30}, {"Destination", 30}}};

// The dashboard's rows; none (after a note or a warning) when there is no
// client, no registration or a failed request: the listing never fails on them.
runtime::Task<std::vector<TransferSummary>> dashboard_transfers(const config::AgentConfig& config,
                                                                std::uint64_t limit, Console& console) {
  auto client = dashboard_client_from_config(config);
  // No dashboard client configured: no rows and no message.
  if (!client) co_return std::vector<TransferSummary>{};
  if (!config.agent_id) {
    console.err("Note: Agent not registered with dashboard. Only showing local transfers.\n");
    co_return std::vector<TransferSummary>{};
  }
  std::string agent_id = *config.agent_id;
  // The dashboard is asked for as many rows as the local query, so each side can supply up to the
  // limit.
  std::optional<std::uint64_t> wanted = limit;
  auto rows = co_await client->list_transfers(std::move(agent_id), wanted);
  if (!rows) {
    console.err(
        fmt::format("Warning: Failed to fetch server transfers: {}\n", text_for_terminal(rows.error())));
    co_return std::vector<TransferSummary>{};
  }
  co_return std::move(*rows);
}

}  // namespace

runtime::Task<CommandResult> cmd_list_transfers(command::ListTransfers args, Console& console) {
  auto loaded = load_command_config(args.config, console);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto database = open_agent_database();
  if (!database) co_return std::unexpected(std::move(database.error()));
  auto local = jobs::list_transfers(database->connection, args.limit);
  if (!local) co_return std::unexpected(CommandError::message(local.error()));

  auto remote = co_await dashboard_transfers(loaded->config, args.limit, console);
  // Rows are merged by id before sorting and cutting; with limit 10 and 10 distinct rows on each
  // side, the 10 newest of the 20 remain.
  std::vector<TransferSummary> rows = merge_by_id(std::move(*local), std::move(remote));
  sort_by_created_at_desc(rows);
  if (rows.size() > args.limit) rows.resize(static_cast<std::size_t>(args.limit));

  // The title counts the rows left after the cut, which can be fewer than the requested limit.
  std::string text = fmt::format("Recent transfers (showing last {}):\n", rows.size());
  text += table_header(kColumns);
  for (const TransferSummary& row : rows) {
    const std::array<std::string, 4> cells = {status_cell(row), text_cell(row, "protocol"),
                                              text_cell(row, "source", 30),
                                              text_cell(row, "destination", 30)};
    text += table_line(kColumns, cells);
    text += detail_lines(row);
  }
  console.out(text);
  co_return CommandResult{};
}

}  // namespace zyr::cli
