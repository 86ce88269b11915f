#include "cli/commands/agent_database.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/agent_paths.hpp"
#include "db/database.hpp"
#include "util/os_error.hpp"

namespace zyr::cli {

std::expected<db::Connection, CommandError> open_agent_database() {
  const std::filesystem::path path = database_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(CommandError::message(
        fmt::format("Failed to create folder {}: {}", path.parent_path().string(), os_error_text(ec))));
  auto connection = db::open_database(path);
  if (!connection) return std::unexpected(CommandError::message(connection.error()));
  return std::move(*connection);
}

}  // namespace zyr::cli
