#pragma once
// Finding, loading and saving config.toml.

#include <expected>
#include <filesystem>
#include <optional>

#include "config/agent_config.hpp"
#include "config/errors.hpp"
#include "util/checked_folder.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"

namespace zyr::config {

// The explicit path unchanged when given (even empty); otherwise
// <user configuration folder or ".">/zyr-agent/config.toml. Touches no file.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& explicit_path,
                                          const paths::EnvLookup& env = paths::process_env);

// The default record when the path's metadata cannot be read (no validation);
// otherwise reads the file as UTF-8, parses it and validates it. ReadError: the
// operating system's message ("Is a directory (os error 21)"), "not a regular
// file" (a device, a FIFO), "larger than the limit of 1048576 bytes", or
// "stream did not contain valid UTF-8"; ParseError: agent_config_from_toml's message;
// ValidationErrors: both lists when there is at least one error. Warnings of a
// valid file are dropped.
[[nodiscard]] std::expected<AgentConfig, ConfigError> load_config(const std::filesystem::path& path);

// load_config of a file the caller opened to read and judged
// (files::open_own_file_in): the default record when nothing was there
// (ENOENT), a ReadError with the operating system's message when the open
// failed otherwise, and else the same read, parse and validation.
[[nodiscard]] std::expected<AgentConfig, ConfigError> load_opened_config(
    const std::expected<files::UniqueFd, files::OsError>& opened);

// Writes the record's TOML form without validating it as the file `name` in
// `folder`, a folder the caller has checked, through files::replace_file's
// folder form: a temporary file in that folder (mode 0600 when the file is
// new, the old file's mode otherwise), flushed to disk and renamed over the
// file, every call made through the folder's descriptor, so a failure leaves
// the old file as it was and no temporary file behind, and a name changed
// above the folder meanwhile cannot send the file elsewhere. A symbolic link
// at `name` is refused (the caller's walk follows a link to the folder that
// holds its target). A file this process may not write is refused unchanged.
// SerializeError: the record has no TOML form (agent_config_to_toml);
// WriteError: the operating system's message. What the old file held beyond
// the record (comments, unknown keys) is not kept.
[[nodiscard]] std::expected<void, ConfigSaveError> save_config(const AgentConfig& config,
                                                               const files::CheckedFolder& folder,
                                                               const std::string& name);

}  // namespace zyr::config
