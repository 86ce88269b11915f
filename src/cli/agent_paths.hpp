#pragma once
// Where the agent keeps its files between runs.

#include <filesystem>

#include "util/paths.hpp"

namespace zyr::cli {

// The folder "zyr-agent" in the user's local data directory, or "./zyr-agent"
// when the platform reports none. Holds the database and the PID file.
std::filesystem::path agent_data_dir(const paths::EnvLookup& env = paths::process_env);

// agent_data_dir() / "agent.db": the one database every command uses.
std::filesystem::path database_path(const paths::EnvLookup& env = paths::process_env);

}  // namespace zyr::cli
