#pragma once

#include <expected>
#include <memory>
#include <string>

#include "cli/command_error.hpp"
#include "db/sqlite.hpp"
#include "util/checked_folder.hpp"

namespace zyr::cli {

// The data folder, checked and created (secure_data_folder, its text), then
// held open: the store is made and opened through it. "Cannot check {}: {}"
// (the operating system's text) when it cannot be opened after its check;
// "Refusing to use {}: it changed while it was checked" when what its name
// then holds is not a folder of this user's or root's (a link at the name is
// followed only when it is this user's or root's).
[[nodiscard]] std::expected<std::shared_ptr<const files::CheckedFolder>, std::string> open_data_folder();

// The opening steps of every command that uses the agent's database:
// open_data_folder, then open_database on database_path()'s file in it (their
// texts).
[[nodiscard]] std::expected<db::Connection, CommandError> open_agent_database();

}  // namespace zyr::cli
