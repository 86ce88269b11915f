#pragma once
// The PID file: how `stop` finds the running agent.
//
// The file holds the agent's process id in decimal ASCII and one line feed,
// nothing else. `start` writes it after registration and removes it at the end
// of its graceful shutdown; `stop` only reads it. Log target kCliLogTarget.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/checked_folder.hpp"
#include "util/trusted_path.hpp"

namespace zyr::cli {

// `explicit_path` unchanged when given; otherwise "zyr-agent.pid" in
// agent_data_dir() (beside agent.db).
std::filesystem::path pid_file_path(const std::optional<std::filesystem::path>& explicit_path);

// Checks the PID file and the folders that hold it before it is read: the
// data folder as secure_existing_data_folder does (`default_location`), or
// else every folder and link on the way to `path` (files::secure_file_place);
// the file is refused when it is a symbolic link or another user's and closed
// to writing by group and others (a WARN line) when it is this user's. Gives
// the folder that holds it, held open, and its name there; absent when that
// folder is missing. The error is the refusal's text.
[[nodiscard]] std::expected<std::optional<files::FilePlace>, std::string> secure_pid_file(
    const std::filesystem::path& path, bool default_location);

// Reads a PID file's text (valid UTF-8): white space around it is ignored, then one optional
// "+" and decimal digits up to 4294967295. The error is the reason: "cannot
// parse integer from empty string", "invalid digit found in string" or "number
// too large to fit in target type".
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_pid_text(std::string_view text);

// The id in the file `name` in `folder`; absent when nothing exists there (not
// even a link). Errors, whole message texts: "Failed to read PID file: {}" (the
// operating system's text; also for a symbolic link, which is not followed, a
// folder at the path, a file that is not a regular one or is over 1 MiB, or
// content that is not UTF-8) and "Invalid PID
// in file: {}" (a parse_pid_text reason).
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> read_pid_file(
    const files::CheckedFolder& folder, const std::string& name);

// Writes this process's id and a line feed to the file `name` in `folder`, a
// folder the walk checked (`path` names the file in texts), and replaces the
// file whole through the folder's descriptor (files::replace_file; mode 0644
// under the umask when new; a symbolic link there is refused), then logs INFO
// "Wrote PID {} to {}".
// The error is the operating system's text with the failing step. A file that was replaced but could not be
// flushed is removed again (remove_pid_file) before the error returns: no PID file outlives a start that
// gives up.
[[nodiscard]] std::expected<void, std::string> write_pid_file(const files::CheckedFolder& folder,
                                                              const std::string& name,
                                                              const std::filesystem::path& path);

// Deletes the file `name` in `folder` (`path` in texts), through the folder's
// descriptor, only while it still holds this process's id, so
// an agent that ends never deletes the file of a second agent that overwrote
// it. Nothing there: nothing happens, nothing is logged. Another id (or text
// that is not an id): the file stays, INFO "PID file {} holds another process
// id; left in place". A file that cannot be read: it stays, WARN "PID file {}
// could not be read: {}; left in place". Deleted: INFO "Removed PID file {}";
// a failed delete: WARN "Failed to remove PID file {}: {}". Never fails.
void remove_pid_file(const files::CheckedFolder& folder, const std::string& name,
                     const std::filesystem::path& path);

}  // namespace zyr::cli
