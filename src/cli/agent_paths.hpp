#pragma once
// Where the agent keeps its files between runs, and the checks they pass
// before the agent trusts them.

#include <expected>
#include <filesystem>
#include <string>

#include "util/paths.hpp"

namespace zyr::cli {

// The folder "zyr-agent" in the user's local data directory, or "./zyr-agent"
// when the platform reports none. Holds the database and the PID file.
std::filesystem::path agent_data_dir(const paths::EnvLookup& env = paths::process_env);

// agent_data_dir() / "agent.db": the one database every command uses.
std::filesystem::path database_path(const paths::EnvLookup& env = paths::process_env);

// Checks agent_data_dir() before anything in it is read or written
// (files::secure_own_folder): every folder and link on the way to it, and the
// folder itself, which is refused when another user owns it and closed to
// group and others (0700) when it is this user's. With `create`, a missing
// folder is then created 0700 inside the folders checked, with its missing
// parents (0700 too, as the XDG convention asks). The error is the refusal's
// text, or "Failed to create folder {}: {}" with the operating system's text.
[[nodiscard]] std::expected<void, std::string> secure_data_folder(bool create);

}  // namespace zyr::cli
