#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/agent_database.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/transfer_rows.hpp"
#include "cli/config_report.hpp"

namespace zyr::cli {
namespace {

// The row's status; absent when the fetch fails in any way (no row
// included), which the user is told as "not found". Only a statement that
// cannot be prepared is an error.
std::expected<std::optional<std::string>, CommandError> stored_status(db::Connection& connection,
                                                                      const std::string& id) {
  auto statement =
      connection.prepare("SELECT id, source, destination, protocol, status FROM transfers WHERE id = ?1");
  if (!statement) return std::unexpected(CommandError::message(statement.error().message));
  if (!statement->bind_text(1, id)) return std::nullopt;
  auto step = statement->step();
  if (!step || *step != db::StepResult::Row) return std::nullopt;
  auto row = retry_row_to_json(*statement);
  if (!row) return std::nullopt;
  return summary_text(*row, "status").value_or("unknown");
}

// ?1 "queued", ?2 the id; the number of changed rows is not looked at.
std::expected<void, db::Error> requeue(db::Connection& connection, const std::string& id) {
  auto update = connection.prepare(
      "UPDATE transfers SET status = ?1, retry_count = 0, started_at = NULL, completed_at = NULL, "
      "error_message = NULL WHERE id = ?2");
  if (!update) return std::unexpected(std::move(update.error()));
  if (auto bound = update->bind_text(1, std::string_view("queued")); !bound) return bound;
  if (auto bound = update->bind_text(2, id); !bound) return bound;
  return update->run();
}

}  // namespace

// Only the row's state changes; no queue or task is told, so the transfer
// runs again with its job's next run.
runtime::Task<CommandResult> cmd_retry(command::Retry args, Console& console) {
  auto loaded = load_command_config(args.config, console);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::string& id = args.transfer_id;
  if (auto valid = check_uuid_text(id); !valid)
    co_return std::unexpected(CommandError::message(fmt::format("Invalid transfer ID: {}", valid.error())));
  console.out(fmt::format("Retrying transfer {}...\n", id));

  auto connection = open_agent_database();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const auto fetched = stored_status(*connection, id);
  if (!fetched) co_return std::unexpected(fetched.error());
  const std::optional<std::string>& status = *fetched;
  if (!status) {
    console.err(fmt::format("Error: Transfer not found: {}\n", id));
    co_return std::unexpected(CommandError::message("Transfer not found"));
  }
  if (*status != "dead_letter") {
    console.err(fmt::format("Error: Transfer is not in dead letter state (current status: {})\n",
                            text_for_terminal(*status)));
    console.err("Only dead letter transfers can be retried.\n");
    co_return std::unexpected(CommandError::message("Invalid transfer state"));
  }

  const auto ran = requeue(*connection, id);
  if (!ran)
    co_return std::unexpected(
        CommandError::message(fmt::format("Failed to update transfer: {}", ran.error().message)));

  console.out(fmt::format("Transfer {} queued for retry.\n", id));
  console.out("Note: The transfer will be executed on the next scheduled job run.\n");
  console.out("To run immediately, use: zyr-agent-cli jobs run-now --id <job-id>\n");
  co_return CommandResult{};
}

}  // namespace zyr::cli
