/*
 * Turns a configuration path into a loaded record in steps that must run in order.
 * secure_config_location checks the folders and the file and keeps the holding folder open as a
 * FilePlace. load_checked_config opens the file only through that held folder. report then turns a
 * failure into printed text and a CommandError. config_save_place reuses the same check with
 * Missing::Create when a command writes the file back, and load_command_config chains the load
 * steps for the reading commands.
 */
#include "cli/config_report.hpp"

#include <errno.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/log_target.hpp"
#include "config/config_file.hpp"
#include "config/errors.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"

namespace zyr::cli {
namespace {

std::expected<config::AgentConfig, CommandError> report(LoadResult loaded, std::string_view heading,
                                                        Console& console) {
  // A successful load passes straight through and prints nothing.
  if (loaded) return std::move(*loaded);
  // A refusal becomes a message error with its display text, and nothing is printed for it.
  if (const auto* refused = std::get_if<files::TrustError>(&loaded.error()))
    return std::unexpected(CommandError::message(refused->display()));
  const auto& error = std::get<config::ConfigError>(loaded.error());
  // Only validation failures print anything here; a read or parse error goes back silently inside
  // the typed error.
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
  // Every ConfigError, printed or not, is returned typed, so the caller still sees its kind.
  return std::unexpected(CommandError::typed(error));
}

std::expected<std::optional<files::FilePlace>, files::TrustError> secure_config(const std::string& file,
                                                                                bool default_location,
                                                                                files::Missing missing) {
  // With the default location the folder is judged first, together with the file inside it; an
  // absent folder ends the check with no place before secure_file_place runs.
  if (default_location) {
    // config.toml is judged with its folder, before the folder is closed.
    const std::vector<files::OwnFile> inside = {files::OwnFile{
        std::filesystem::path(file).filename().string(), files::Closing::Writable, files::Links::Follow}};
    auto own = files::secure_own_folder(files::folder_of(file), files::Closing::Writable, kCliLogTarget,
                                        missing, inside);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!*own) return std::nullopt;
  }
  // The folder that holds the file, a link at its name followed.
  return files::secure_file_place(file, files::Closing::Writable, files::Links::Follow, kCliLogTarget,
                                  missing);
}

std::unexpected<CommandError> write_error(int os_errno) {
  const config::ConfigSaveError error{config::ConfigSaveError::WriteError{os_error_text(os_errno)}};
  return std::unexpected(CommandError::message(error.display()));
}

}  // namespace

std::expected<std::optional<files::FilePlace>, CommandError> secure_config_location(
    const std::filesystem::path& path, bool default_location) {
  // The empty path names no file: loading gives the default record and saving
  // fails with its own error.
  if (path.empty()) return std::nullopt;
  auto secured = secure_config(path.string(), default_location, files::Missing::Leave);
  if (!secured) return std::unexpected(CommandError::message(secured.error().display()));
  return std::move(*secured);
}

LoadResult load_checked_config(const std::filesystem::path& path,
                               const std::optional<files::FilePlace>& place) {
  // Nothing was there to check, so nothing is read: whatever appears there
  // meanwhile was not checked.
  if (!place) return config::default_agent_config();
  auto opened = files::open_own_file_in(place->folder, place->name, path.string());
  if (!opened) return std::unexpected(std::move(opened.error()));
  return config::load_opened_config(*opened);
}

std::expected<files::FilePlace, CommandError> config_save_place(std::optional<files::FilePlace> checked,
                                                                const std::filesystem::path& path,
                                                                bool default_location) {
  if (checked) return std::move(*checked);
  // Without a path there is nowhere to create anything, so the save fails as a missing file would,
  // with the ENOENT text.
  if (path.empty()) return write_error(ENOENT);
  auto made = secure_config(path.string(), default_location, files::Missing::Create);
  if (!made) {
    // A folder that could not be made reads as a failed save with the OS reason; any other refusal
    // keeps its own text.
    if (made.error().kind == files::TrustError::Kind::Create) return write_error(made.error().os_errno);
    return std::unexpected(CommandError::message(made.error().display()));
  }
  // Only a name on the way that is no folder leaves no place once folders are made.
  if (!*made) return write_error(ENOTDIR);
  return std::move(**made);
}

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
  // The stricter default-location check applies only when no config option was given.
  auto place = secure_config_location(path, !explicit_path);
  if (!place) return std::unexpected(std::move(place.error()));
  // Loading runs only after the place is secured, and that place is kept in the result in the form
  // config_save_place takes as `checked`.
  auto loaded = report_config_load_error(load_checked_config(path, *place), console);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return LoadedConfig{std::move(path), std::move(*loaded), std::move(*place)};
}

}  // namespace zyr::cli
