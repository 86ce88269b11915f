#pragma once

#include <expected>

#include "cli/command_error.hpp"
#include "db/sqlite.hpp"

namespace zyr::cli {

// The opening steps of every command that uses the agent's database: create
// the folder of database_path() with its missing parents (the error names the
// folder and the operating system's text), then open_database (its text).
[[nodiscard]] std::expected<db::Connection, CommandError> open_agent_database();

}  // namespace zyr::cli
