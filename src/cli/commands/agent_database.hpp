#pragma once

#include <expected>
#include <memory>

#include "cli/agent_paths.hpp"
#include "cli/command_error.hpp"
#include "db/sqlite.hpp"
#include "util/checked_folder.hpp"

namespace zyr::cli {

// The agent's database, open: the data folder that holds it, checked and held
// open (later connections reach the store through it), and the connection.
struct AgentDatabase {
  std::shared_ptr<const files::CheckedFolder> folder;
  db::Connection connection;
};

// The opening steps of every command that uses the agent's database:
// secure_data_folder(uses), then open_database on kStoreFileName in the
// folder it checked (their texts).
[[nodiscard]] std::expected<AgentDatabase, CommandError> open_agent_database(
    DataFiles uses = DataFiles::Store);

}  // namespace zyr::cli
