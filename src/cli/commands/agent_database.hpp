#pragma once

#include <expected>

#include "cli/command_error.hpp"
#include "db/sqlite.hpp"

namespace zyr::cli {

// The opening steps of every command that uses the agent's database: check
// and create the data folder (secure_data_folder, its text), then
// open_database (its text).
[[nodiscard]] std::expected<db::Connection, CommandError> open_agent_database();

}  // namespace zyr::cli
