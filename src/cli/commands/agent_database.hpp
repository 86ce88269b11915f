#pragma once

#include <expected>

#include "cli/command_error.hpp"
#include "db/sqlite.hpp"

namespace zyr::cli {

// The opening steps of every command that uses the agent's database:
// secure_data_folder, then open_database on database_path()'s file in the
// folder it checked (their texts).
[[nodiscard]] std::expected<db::Connection, CommandError> open_agent_database();

}  // namespace zyr::cli
