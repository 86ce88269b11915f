#pragma once
// Where the agent keeps its files between runs, and the checks they pass
// before the agent trusts them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/checked_folder.hpp"
#include "util/paths.hpp"

namespace zyr::cli {

// The names of the agent's files in its data folder.
inline constexpr std::string_view kStoreFileName = "agent.db";
inline constexpr std::string_view kPidFileName = "zyr-agent.pid";

// The folder "zyr-agent" in the user's local data directory, or "./zyr-agent"
// when the platform reports none. Holds the database and the PID file.
std::filesystem::path agent_data_dir(const paths::EnvLookup& env = paths::process_env);

// The files of the data folder a command uses.
enum class DataFiles {
  Store,        // agent.db with its -wal, -shm and -journal files
  StoreAndPid,  // those and the PID file
  Pid,          // the PID file alone
};

// Checks agent_data_dir() before anything in it is read or written
// (files::secure_own_folder): every folder and link on the way to it, the
// folder itself, which is refused when another user owns it, and the files of
// `uses` in it, each refused when it is a symbolic link or another user's;
// only then is the folder closed to group and others (0700) when it is this
// user's, and the PID file closed to writing by them (a WARN line). The store's
// own files are closed by the store. A missing folder is first created 0700
// inside the folders checked, with its missing parents (0700 too, as the XDG
// convention asks). The folder comes back held open: what the command makes,
// writes or removes in it goes through it. The error is the refusal's text, or
// "Failed to create folder {}: {}" with the operating system's text.
[[nodiscard]] std::expected<files::CheckedFolder, std::string> secure_data_folder(DataFiles uses);

// The same for a command that makes nothing: a missing data folder is left
// missing (absent), as is anything there that is not a folder.
[[nodiscard]] std::expected<std::optional<files::CheckedFolder>, std::string> secure_existing_data_folder(
    DataFiles uses);

}  // namespace zyr::cli
