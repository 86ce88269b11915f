#include "cli/config_report.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "config/config_file.hpp"

namespace zyr::cli {
namespace {

std::expected<config::AgentConfig, CommandError> report(LoadResult loaded, std::string_view heading,
                                                        Console& console) {
  if (loaded) return std::move(*loaded);
  const config::ConfigError& error = loaded.error();
  if (const auto* invalid = std::get_if<config::ConfigError::ValidationErrors>(&error.value)) {
    std::string text = std::string(heading) + "\n";
    for (const config::ValidationError& item : invalid->report.errors) text += "  - " + item.display() + "\n";
    if (!invalid->report.warnings.empty()) {
      text += "\nWarnings:\n";
      for (const config::ValidationWarning item : invalid->report.warnings) {
        text += "  - " + config::display(item) + "\n";
      }
    }
    console.err(text);
  }
  return std::unexpected(CommandError::typed(error));
}

}  // namespace

std::expected<config::AgentConfig, CommandError> report_config_load_error(LoadResult loaded,
                                                                          Console& console) {
  return report(std::move(loaded), "Configuration validation failed:", console);
}

std::expected<config::AgentConfig, CommandError> report_current_config_errors(LoadResult loaded,
                                                                              Console& console) {
  return report(std::move(loaded), "Current configuration has validation errors:", console);
}

std::expected<LoadedConfig, CommandError> load_command_config(
    const std::optional<std::filesystem::path>& explicit_path, Console& console) {
  std::filesystem::path path = config::resolve_config_path(explicit_path);
  auto loaded = report_config_load_error(config::load_config(path), console);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return LoadedConfig{std::move(path), std::move(*loaded)};
}

}  // namespace zyr::cli
