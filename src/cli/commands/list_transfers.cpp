#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/agent_database.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/transfer_rows.hpp"
#include "cli/config_report.hpp"
#include "cli/dashboard_from_config.hpp"

namespace zyr::cli {
namespace {

constexpr std::array<Column, 4> kColumns = {
    {{"Status", 12}, {"Protocol", 20}, {"Source", 30}, {"Destination", 30}}};

std::expected<std::vector<TransferSummary>, CommandError> local_transfers(db::Connection& connection,
                                                                          std::uint64_t limit) {
  auto statement = prepare_list_transfers_query(connection);
  if (!statement) return std::unexpected(CommandError::message(statement.error().message));
  // SQLite takes a signed limit; a larger one means "all rows" just the same.
  const auto bound_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (auto bound = statement->bind_int64(1, bound_limit); !bound)
    return std::unexpected(CommandError::message(bound.error().message));
  std::vector<TransferSummary> rows;
  for (;;) {
    auto step = statement->step();
    if (!step)
      return std::unexpected(
          CommandError::message(fmt::format("Failed to get local transfers: {}", step.error().message)));
    if (*step == db::StepResult::Done) break;
    auto row = list_transfer_row_to_json(*statement);
    if (!row)
      return std::unexpected(
          CommandError::message(fmt::format("Failed to get local transfers: {}", row.error().message)));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The dashboard's rows; none (after a note or a warning) when there is no
// client, no registration or a failed request: the listing never fails on them.
runtime::Task<std::vector<TransferSummary>> dashboard_transfers(const config::AgentConfig& config,
                                                                std::uint64_t limit, Console& console) {
  auto client = dashboard_client_from_config(config);
  if (!client) co_return std::vector<TransferSummary>{};
  if (!config.agent_id) {
    console.err("Note: Agent not registered with dashboard. Only showing local transfers.\n");
    co_return std::vector<TransferSummary>{};
  }
  std::string agent_id = *config.agent_id;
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
  auto connection = open_agent_database();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto local = local_transfers(*connection, args.limit);
  if (!local) co_return std::unexpected(std::move(local.error()));

  auto remote = co_await dashboard_transfers(loaded->config, args.limit, console);
  std::vector<TransferSummary> rows = merge_by_id(std::move(*local), std::move(remote));
  sort_by_created_at_desc(rows);
  if (rows.size() > args.limit) rows.resize(static_cast<std::size_t>(args.limit));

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
