#pragma once
// The reports of a configuration that fails to load, and the loading step that
// every configuration-reading command begins with.

#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

#include "cli/command_error.hpp"
#include "cli/console.hpp"
#include "config/agent_config.hpp"
#include "config/errors.hpp"
#include "util/trusted_path.hpp"

namespace zyr::cli {

// A load's failure: the file's own (config::load_config's), or a refusal of
// what was found at its checked place when it was opened.
using LoadError = std::variant<config::ConfigError, files::TrustError>;
using LoadResult = std::expected<config::AgentConfig, LoadError>;

// Passes a loaded record through. ReadError and ParseError print nothing; for
// ValidationErrors it prints on standard error "Configuration validation
// failed:", "  - <error>" per error and, when there are warnings, an empty line,
// "Warnings:" and "  - <warning>" per warning. The ConfigError is returned as
// the command's error; a refusal, as a message error with its text.
[[nodiscard]] std::expected<config::AgentConfig, CommandError> report_config_load_error(LoadResult loaded,
                                                                                        Console& console);

// The same for `configure`, headed "Current configuration has validation errors:".
[[nodiscard]] std::expected<config::AgentConfig, CommandError> report_current_config_errors(LoadResult loaded,
                                                                                            Console& console);

// Checks the configuration before it is read or saved. With the default
// location (`default_location`), every folder and link on the way to the
// configuration folder, the folder itself (files::secure_own_folder), which is
// refused when another user owns it, and the file in it (links followed),
// refused when another user owns it; only then is the folder closed to writing
// by group and others (0700, a WARN line) when it is this user's. With a path
// the operator gave, every folder and link on the way to the file
// (files::secure_file_place), none changed, and the file. Then the file is
// closed to writing by group and others (0600, a WARN line) when it is this
// user's. Gives the folder that holds the file, held open, and its name there;
// absent when that folder is missing (or the path is empty, which is not
// checked). The error is a message error with the refusal's text.
[[nodiscard]] std::expected<std::optional<files::FilePlace>, CommandError> secure_config_location(
    const std::filesystem::path& path, bool default_location);

// The file at the place that the check of `path` found, opened through the
// folder held open and judged on the descriptor opened
// (files::open_own_file_in: a link put at its name, or a file of another user,
// is refused as the check would refuse it, naming `path`), then read, parsed
// and validated as config::load_config does; the default record when nothing
// is there, or when the check found no place: nothing is read that was not
// checked, nor by a name that someone may have changed since.
[[nodiscard]] LoadResult load_checked_config(const std::filesystem::path& path,
                                             const std::optional<files::FilePlace>& place);

// Where the configuration at `path` is saved: `checked`, the place its load
// checked, or, when that found its folder missing, the folders made now
// inside checked ones (0700) and checked as secure_config_location checks
// them. A refusal has its text; a folder that cannot be made, "Failed to write
// config file: {os text}", as a failed save.
[[nodiscard]] std::expected<files::FilePlace, CommandError> config_save_place(
    std::optional<files::FilePlace> checked, const std::filesystem::path& path, bool default_location);

struct LoadedConfig {
  std::filesystem::path path;  // where the record was read from (or would be)
  config::AgentConfig config;
  std::optional<files::FilePlace> place;  // secure_config_location's
};

// resolve_config_path with the command's `config` option,
// secure_config_location, load_checked_config, then report_config_load_error.
[[nodiscard]] std::expected<LoadedConfig, CommandError> load_command_config(
    const std::optional<std::filesystem::path>& explicit_path, Console& console);

}  // namespace zyr::cli
