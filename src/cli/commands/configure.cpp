#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/commands/health_check.hpp"
#include "cli/config_report.hpp"
#include "config/config_file.hpp"
#include "config/validate.hpp"

namespace zyr::cli {
namespace {

// The first `count` characters of a valid UTF-8 text, never cutting a sequence.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::string list_lines(const config::ValidationReport& report, bool with_errors) {
  std::string text;
  if (with_errors) {
    text += "\nConfiguration validation failed:\n";
    for (const config::ValidationError& error : report.errors) text += "  - " + error.display() + "\n";
  }
  if (!report.warnings.empty()) {
    text += "\nWarnings:\n";
    for (const config::ValidationWarning warning : report.warnings)
      text += "  - " + config::display(warning) + "\n";
  }
  return text;
}

}  // namespace

// Reads the file once and replaces it whole at the end; every requested change
// is echoed before validation, so the echo appears even when validation fails.
runtime::Task<CommandResult> cmd_configure(command::Configure args, Console& console) {
  const std::filesystem::path path = config::resolve_config_path(args.config);
  auto place = secure_config_location(path, !args.config);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto loaded = report_current_config_errors(load_checked_config(path, *place), console);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  config::AgentConfig config = std::move(*loaded);

  if (args.dashboard_url) {
    console.out(fmt::format("Setting dashboard URL to: {}\nChecking dashboard reachability...\n",
                            *args.dashboard_url));
    auto health = co_await check_dashboard_health(*args.dashboard_url);
    if (health) {
      console.out("Dashboard is reachable.\n");
    } else {
      console.err(
          fmt::format("Warning: Dashboard reachability check failed: {}\n"
                      "The URL will be saved, but the agent may not be able to connect.\n",
                      health.error()));
    }
    config.dashboard_url = std::move(*args.dashboard_url);
  }
  if (args.api_key) {
    // Only a prefix is echoed: the whole key is a secret. A shorter key is
    // echoed whole, which is harmless: it fails validation and is not saved.
    console.out(fmt::format("Setting API key: {}\n", first_characters(*args.api_key, 8)));
    config.api_key = std::move(*args.api_key);
  }
  if (args.enable_telemetry) {
    console.out(fmt::format("Setting telemetry to: {}\n", *args.enable_telemetry ? "enabled" : "disabled"));
    config.telemetry_enabled = *args.enable_telemetry;
  }

  const config::ValidationReport report = config::validate_config(config);
  if (!report.errors.empty()) {
    console.err(list_lines(report, true));
    co_return std::unexpected(
        CommandError::message("Configuration validation failed. Please fix the errors above and try again."));
  }
  if (!report.warnings.empty()) console.out(list_lines(report, false));

  // A missing folder is made only now, once there is something to save.
  auto target = config_save_place(std::move(*place), path, !args.config);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto saved = config::save_config(config, target->folder, target->name);
  if (!saved) co_return std::unexpected(CommandError::message(saved.error().display()));
  console.out(fmt::format("Configuration saved to: {}\n", path.string()));
  co_return CommandResult{};
}

}  // namespace zyr::cli
