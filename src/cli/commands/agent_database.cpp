/*
 * Checks the data folder, holds it in a shared_ptr that open_database also receives, and returns
 * it with the connection. Either failure becomes a quoted message error.
 */
#include "cli/commands/agent_database.hpp"

#include <string>
#include <utility>

#include "db/database.hpp"

namespace zyr::cli {

std::expected<AgentDatabase, CommandError> open_agent_database(DataFiles uses) {
  auto checked = secure_data_folder(uses);
  if (!checked) return std::unexpected(CommandError::message(checked.error()));
  auto folder = std::make_shared<const files::CheckedFolder>(std::move(*checked));
  auto connection = db::open_database(folder, std::string(kStoreFileName));
  if (!connection) return std::unexpected(CommandError::message(connection.error()));
  return AgentDatabase{std::move(folder), std::move(*connection)};
}

}  // namespace zyr::cli
