#pragma once
// The reports of a configuration that fails to load, and the loading step that
// every configuration-reading command begins with.

#include <expected>
#include <filesystem>
#include <optional>

#include "cli/command_error.hpp"
#include "cli/console.hpp"
#include "config/agent_config.hpp"
#include "config/errors.hpp"

namespace zyr::cli {

using LoadResult = std::expected<config::AgentConfig, config::ConfigError>;

// Passes a loaded record through. ReadError and ParseError print nothing; for
// ValidationErrors it prints on standard error "Configuration validation
// failed:", "  - <error>" per error and, when there are warnings, an empty line,
// "Warnings:" and "  - <warning>" per warning. The ConfigError is returned as
// the command's error.
[[nodiscard]] std::expected<config::AgentConfig, CommandError> report_config_load_error(LoadResult loaded,
                                                                                        Console& console);

// The same for `configure`, headed "Current configuration has validation errors:".
[[nodiscard]] std::expected<config::AgentConfig, CommandError> report_current_config_errors(LoadResult loaded,
                                                                                            Console& console);

// Checks the configuration before it is read or saved. With the default
// location (`default_location`), every folder and link on the way to the
// configuration folder and the folder itself (files::secure_own_folder), which is refused when
// another user owns it and closed to writing by group and others (0700, a WARN
// line) when it is this user's; with a path the operator gave, every folder
// and link on the way to the file (files::check_folders_above), none changed. Then the file (links followed):
// refused when another user owns it, closed to writing by group and others (0600, a WARN line) when it is
// this user's. The error is a message error with the refusal's text. The empty path is not checked.
[[nodiscard]] std::expected<void, CommandError> secure_config_location(const std::filesystem::path& path,
                                                                       bool default_location);

struct LoadedConfig {
  std::filesystem::path path;  // where the record was read from (or would be)
  config::AgentConfig config;
};

// resolve_config_path with the command's `config` option,
// secure_config_location, load_config, then report_config_load_error.
[[nodiscard]] std::expected<LoadedConfig, CommandError> load_command_config(
    const std::optional<std::filesystem::path>& explicit_path, Console& console);

}  // namespace zyr::cli
