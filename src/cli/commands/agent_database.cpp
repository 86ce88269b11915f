#include "cli/commands/agent_database.hpp"

#include <memory>
#include <utility>

#include "cli/agent_paths.hpp"
#include "db/database.hpp"

namespace zyr::cli {

std::expected<db::Connection, CommandError> open_agent_database() {
  auto folder = secure_data_folder(DataFiles::Store);
  if (!folder) return std::unexpected(CommandError::message(folder.error()));
  auto connection = db::open_database(std::make_shared<const files::CheckedFolder>(std::move(*folder)),
                                      database_path().filename().string());
  if (!connection) return std::unexpected(CommandError::message(connection.error()));
  return std::move(*connection);
}

}  // namespace zyr::cli
