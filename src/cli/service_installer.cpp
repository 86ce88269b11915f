/*
 * Installs, uninstalls and queries the agent's systemd unit by writing or deleting the unit file
 * and running systemctl. install checks privileges and picks the executable. It builds the unit
 * text with the service_unit helpers, replaces the file whole, then reloads systemd and enables
 * the unit. uninstall stops an active unit, disables it, deletes the file, reloads and clears any
 * failed state. The public entry points wrap each step in guarded, so running out of memory
 * becomes an Io error. systemd_unit_path picks the file's place from the user flag and the
 * environment.
 */
#include "cli/service_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/service_unit.hpp"
#include "cli/systemctl.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/replace_file.hpp"
#include "util/text.hpp"

namespace zyr::cli {
namespace {

constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";

bool has_root_privileges() {
  // The effective uid decides, so a run under sudo counts as root.
  return ::geteuid() == 0;
}

std::string_view level_option(bool user) {
  // The leading space lets "systemctl{} start" read either "systemctl --user start" or "systemctl
  // start".
  return user ? " --user" : "";
}

bool path_exists(const std::filesystem::path& path) {
  return files::stat_path(path.string()).has_value();
}

// What systemd can start: a regular file that this user may execute (for
// root, one with an execute bit), on a file system that allows execution.
bool is_executable_file(const std::filesystem::path& path) {
  const auto found = files::stat_path(path.string());
  return found && S_ISREG(found->st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The executable the unit starts: `binary_path` with its links resolved, or
// this process's own executable.
std::expected<std::filesystem::path, ServiceError> chosen_executable(
    const std::optional<std::filesystem::path>& binary_path) {
  std::error_code ec;
  if (binary_path) {
    // Existence is checked first, so a missing binary is reported with the path as given rather
    // than canonical's operating system text.
    if (!path_exists(*binary_path)) {
      return std::unexpected(
          ServiceError::invalid_path(fmt::format("Binary not found: {}", binary_path->string())));
    }
    // canonical resolves links and relative parts, so the unit names the real file. The messages
    // still name the path as given.
    auto canonical = std::filesystem::canonical(*binary_path, ec);
    if (ec) return std::unexpected(ServiceError::invalid_path(os_error_text(ec)));
    if (!is_executable_file(canonical)) {
      return std::unexpected(ServiceError::invalid_path(
          fmt::format("Binary is not an executable regular file: {}", binary_path->string())));
    }
    return canonical;
  }
  // On Linux this link names the running binary. Once that file is deleted, the link text ends in
  // " (deleted)" and the existence check below fails.
  auto current = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        ServiceError::invalid_path(fmt::format("Cannot detect current executable: {}", os_error_text(ec))));
  }
  if (!path_exists(current)) {
    return std::unexpected(
        ServiceError::invalid_path(fmt::format("Current executable not found: {}", current.string())));
  }
  return current;
}

std::expected<std::string, ServiceError> install(std::string_view description,
                                                 const std::optional<std::filesystem::path>& binary_path,
                                                 bool user) {
  // Privileges are checked before any file is written or any command runs.
  if (!user && !has_root_privileges()) {
    return std::unexpected(ServiceError::permission_denied(
        "System-level installation requires root privileges. Use --user for user-level installation or "
        "run with sudo."));
  }
  const auto executable = chosen_executable(binary_path);
  if (!executable) return std::unexpected(executable.error());
  const auto exec_start = exec_start_value(*executable);
  if (!exec_start) return std::unexpected(exec_start.error());
  const auto escaped_description = description_value(description);
  if (!escaped_description) return std::unexpected(escaped_description.error());
  // The unit text is built only after both the ExecStart and the description values are accepted.
  const std::string unit = unit_file_text(user, *escaped_description, *exec_start);

  const auto path = systemd_unit_path(user);
  if (!path) return std::unexpected(path.error());
  files::ReplaceOptions options;
  options.new_file_mode = 0644;
  options.create_missing_folders = true;
  // A new file gets mode 0644, and missing folders on the way are created, for example the
  // user-level systemd/user folder under the config directory.
  if (auto written = files::replace_file(path->string(), unit, options); !written) {
    return std::unexpected(ServiceError::io(written.error().display()));
  }

  // The reload comes before enable, so systemd reads the new or changed unit file before it is
  // enabled.
  if (auto reloaded = run_systemctl(user, {"daemon-reload"}); !reloaded) {
    return std::unexpected(reloaded.error());
  }
  if (auto enabled = run_systemctl(user, {"enable", std::string(SERVICE_NAME)}); !enabled) {
    return std::unexpected(enabled.error());
  }
  return fmt::format(
      "Service installed successfully at: {}\nUse 'systemctl{} start {}' to start the service.",
      path->string(), level_option(user), SERVICE_NAME);
}

std::expected<std::string, ServiceError> uninstall(bool user, Console& console) {
  if (!user && !has_root_privileges()) {
    return std::unexpected(ServiceError::permission_denied(
        "System-level uninstallation requires root privileges. Use --user for user-level uninstallation or "
        "run with sudo."));
  }
  const std::string name(SERVICE_NAME);
  const auto state = run_systemctl(user, {"is-active", name});
  if (!state) return std::unexpected(state.error());
  // Only exactly "active" after trimming leads to a stop. Any other state goes straight on to
  // disabling.
  if (text::trim_white_space(*state) == "active") {
    console.out("Service is running. Stopping it...\n");
    if (auto stopped = run_systemctl(user, {"stop", name}); !stopped) return std::unexpected(stopped.error());
  }
  // A unit that was never enabled (or never installed) cannot be disabled;
  // removing it goes on all the same.
  (void)run_systemctl(user, {"disable", name});

  const auto path = systemd_unit_path(user);
  if (!path) return std::unexpected(path.error());
  // A file that vanishes between the check and unlink (ENOENT) counts as removed. Any other unlink
  // error is an Io error.
  if (path_exists(*path) && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ServiceError::io(os_error_text(errno)));
  }

  if (auto reloaded = run_systemctl(user, {"daemon-reload"}); !reloaded) {
    return std::unexpected(reloaded.error());
  }
  // Fails when the unit has no failed state to clear, which is no fault.
  (void)run_systemctl(user, {"reset-failed", name});
  return fmt::format("Service uninstalled successfully.\nUnit file removed from: {}", path->string());
}

// Runs a command step; running out of memory is its I/O error ENOMEM.
template <typename Step>
std::expected<std::string, ServiceError> guarded(Step&& step) {
  // Every public command runs through this wrapper, so an allocation failure returns an error
  // instead of escaping.
  return or_out_of_memory(std::forward<Step>(step),
                          [] { return std::unexpected(ServiceError::io(os_error_text(ENOMEM))); });
}

}  // namespace

std::expected<std::filesystem::path, ServiceError> systemd_unit_path(bool user, const paths::EnvLookup& env) {
  if (user) {
    const auto config = paths::config_dir(env);
    if (!config) return std::unexpected(ServiceError::invalid_path("Cannot determine config directory"));
    return *config / "systemd" / "user" / kUnitFileName;
  }
  const auto folder = env(kSystemUnitDirVariable);
  // Example: with the variable unset, the file goes in /etc/systemd/system. With it set to
  // "/tmp/img", the file goes in /tmp/img. A relative value is refused with its quoted text.
  if (!folder) return std::filesystem::path{kSystemUnitDir} / kUnitFileName;
  // Taking the system folder instead would install into the running system
  // what was meant for an image or a test.
  if (!std::filesystem::path{*folder}.is_absolute()) {
    return std::unexpected(ServiceError::invalid_path(
        fmt::format("{} must be an absolute path: {}", kSystemUnitDirVariable, text::quote_debug(*folder))));
  }
  return std::filesystem::path{*folder} / kUnitFileName;
}

std::expected<std::string, ServiceError> install_service(
    std::string_view description, const std::optional<std::filesystem::path>& binary_path,
    const std::optional<std::filesystem::path>& /*config_path*/, bool user) {
  // The config path is accepted but not used by the install.
  return guarded([&] { return install(description, binary_path, user); });
}

std::expected<std::string, ServiceError> uninstall_service(bool user, Console& console) {
  return guarded([&] { return uninstall(user, console); });
}

std::expected<std::string, ServiceError> service_status(bool user) {
  // On success, systemctl's status output is returned as the text.
  return guarded([&] { return run_systemctl(user, {"status", std::string(SERVICE_NAME)}); });
}

}  // namespace zyr::cli
