/*
 * Finds, loads and saves config.toml. Both loaders share config_from, which takes the read result
 * through a UTF-8 check, a TOML parse and validation, and maps each failure to its own ConfigError
 * alternative. guarded turns an allocation failure during loading into a ReadError. A missing file
 * gives the built-in defaults, which are not validated.
 */
#include "config/config_file.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "config/validate.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/replace_file.hpp"
#include "util/text.hpp"

namespace zyr::config {

std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& explicit_path,
                                          const paths::EnvLookup& env) {
  if (explicit_path) return *explicit_path;
  // Example: with no configuration folder, the result is "./zyr-agent/config.toml", relative to
  // the working directory.
  const std::filesystem::path base = paths::config_dir(env).value_or(std::filesystem::path{"."});
  return base / "zyr-agent" / "config.toml";
}

namespace {

std::unexpected<ConfigError> read_error(std::string message) {
  return std::unexpected(ConfigError{ConfigError::ReadError{std::move(message)}});
}

// `load` with an allocation failure as a ReadError.
template <typename Load>
std::expected<AgentConfig, ConfigError> guarded(Load load) {
  return or_out_of_memory(load, [] { return read_error(os_error_text(ENOMEM)); });
}

// The record that a file's content, read whole, makes.
std::expected<AgentConfig, ConfigError> config_from(
    const std::expected<std::string, files::ReadFileError>& text) {
  if (!text) return read_error(text.error().display());
  if (!text::is_valid_utf8(*text)) return read_error("stream did not contain valid UTF-8");
  auto config = agent_config_from_toml(*text);
  if (!config) return std::unexpected(ConfigError{ConfigError::ParseError{std::move(config.error())}});
  // Only errors reject the file. Warnings are dropped along with the report.
  ValidationReport report = validate_config(*config);
  if (!report.errors.empty()) {
    return std::unexpected(ConfigError{ConfigError::ValidationErrors{std::move(report)}});
  }
  return std::move(*config);
}

}  // namespace

std::expected<AgentConfig, ConfigError> load_config(const std::filesystem::path& path) {
  return guarded([&]() -> std::expected<AgentConfig, ConfigError> {
    struct stat metadata {};
    // Any stat failure returns the defaults, not only a missing file; a permission error on a
    // parent folder does too.
    if (::stat(path.c_str(), &metadata) != 0) return default_agent_config();
    return config_from(files::read_file(path, files::kOperatorFileMaxBytes));
  });
}

std::expected<AgentConfig, ConfigError> load_opened_config(
    const std::expected<files::UniqueFd, files::OsError>& opened) {
  return guarded([&]() -> std::expected<AgentConfig, ConfigError> {
    if (!opened) {
      // Here only ENOENT yields the defaults. Any other open failure, such as EACCES, becomes a
      // ReadError.
      if (opened.error().os_errno == ENOENT) return default_agent_config();
      return read_error(opened.error().display());
    }
    return config_from(files::read_open_file(opened->get(), files::kOperatorFileMaxBytes));
  });
}

std::expected<void, ConfigSaveError> save_config(const AgentConfig& config,
                                                 const files::CheckedFolder& folder,
                                                 const std::string& name) {
  return or_out_of_memory(
      [&]() -> std::expected<void, ConfigSaveError> {
        auto text = agent_config_to_toml(config);
        if (!text)
          return std::unexpected(ConfigSaveError{ConfigSaveError::SerializeError{std::move(text.error())}});
        files::ReplaceOptions options;
        // Owner-only read and write for a new file, since the record can hold api_key and
        // agent_key.
        options.new_file_mode = 0600;
        auto replaced = files::replace_file(folder, name, *text, options);
        if (!replaced)
          return std::unexpected(ConfigSaveError{ConfigSaveError::WriteError{replaced.error().display()}});
        return {};
      },
      [] { return std::unexpected(ConfigSaveError{ConfigSaveError::WriteError{os_error_text(ENOMEM)}}); });
}

}  // namespace zyr::config
