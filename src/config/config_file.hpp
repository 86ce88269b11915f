#pragma once
// Finding, loading and saving config.toml.

#include <expected>
#include <filesystem>
#include <optional>

#include "config/agent_config.hpp"
#include "config/errors.hpp"
#include "util/paths.hpp"

namespace zyr::config {

// The explicit path unchanged when given (even empty); otherwise
// <user configuration folder or ".">/zyr-agent/config.toml. Touches no file.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& explicit_path,
                                          const paths::EnvLookup& env = paths::process_env);

// The default record when the path's metadata cannot be read (no validation);
// otherwise reads the file as UTF-8, parses it and validates it. Warnings of a
// valid file are dropped.
std::expected<AgentConfig, ConfigError> load_config(const std::filesystem::path& path);

// Writes the record's TOML form without validating it: creates missing parent
// folders, writes a temporary sibling (mode 0600 when the file is new, the old
// file's mode otherwise), flushes it to disk and renames it over the path, so a
// failure never leaves a truncated file behind.
std::expected<void, ConfigSaveError> save_config(const AgentConfig& config, const std::filesystem::path& path);

}  // namespace zyr::config
