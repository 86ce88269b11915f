#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/agent_database.hpp"
#include "cli/commands/commands.hpp"
#include "cli/config_report.hpp"
#include "cli/listing.hpp"
#include "jobs/transfer_store.hpp"
#include "util/uuid.hpp"

namespace zyr::cli {

// Only the row's state changes; no queue or task is told, so the transfer
// runs again with its job's next run.
runtime::Task<CommandResult> cmd_retry(command::Retry args, Console& console) {
  auto loaded = load_command_config(args.config, console);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::string& id = args.transfer_id;
  // Any textual form of a UUID, the URN prefix in any case; the lookup then
  // compares the id as typed.
  if (auto valid = uuid::parse(id, uuid::UrnPrefix::AnyCase); !valid)
    co_return std::unexpected(CommandError::message(fmt::format("Invalid transfer ID: {}", valid.error())));
  console.out(fmt::format("Retrying transfer {}...\n", id));

  auto database = open_agent_database();
  if (!database) co_return std::unexpected(std::move(database.error()));
  const auto fetched = jobs::get_transfer_status(database->connection, id);
  if (!fetched) co_return std::unexpected(CommandError::message(fetched.error()));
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

  if (auto requeued = jobs::requeue_transfer(database->connection, id); !requeued)
    co_return std::unexpected(CommandError::message(requeued.error()));

  console.out(fmt::format("Transfer {} queued for retry.\n", id));
  console.out("Note: The transfer will be executed on the next scheduled job run.\n");
  console.out("To run immediately, use: zyr-agent-cli jobs run-now --id <job-id>\n");
  co_return CommandResult{};
}

}  // namespace zyr::cli
