#pragma once
// Installing, removing and querying the agent's systemd unit: the unit file and
// the systemctl calls around it. Each operation blocks until its file work and
// its systemctl calls are done; it keeps no state between runs.
//
// A system-level operation (`user` false) changes /etc/systemd/system and the
// system manager and needs root privileges (an effective user id of 0); a
// user-level one works in the caller's own systemd folder and user manager.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console.hpp"
#include "cli/service_error.hpp"
#include "util/paths.hpp"

namespace zyr::cli {

// Names another folder for system-level unit files, used instead of
// /etc/systemd/system: an image being prepared, or a test that must not touch
// the machine's systemd. Set, it must be an absolute path.
inline constexpr const char* kSystemUnitDirVariable = "ZYR_SYSTEM_UNIT_DIR";

// The unit file: /etc/systemd/system/zyr-agent.service (or in the folder of
// kSystemUnitDirVariable), or <user configuration folder>/systemd/user/zyr-agent.service,
// the configuration folder found as for config.toml ($XDG_CONFIG_HOME when
// absolute, else ~/.config). InvalidPath "Cannot determine config directory"
// when a user unit is asked for and there is no such folder; InvalidPath
// "ZYR_SYSTEM_UNIT_DIR must be an absolute path: {}" (the value quoted) when a
// system unit is asked for and the variable is set to anything else (the empty
// text included), never the system folder in its place.
[[nodiscard]] std::expected<std::filesystem::path, ServiceError> systemd_unit_path(
    bool user, const paths::EnvLookup& env = paths::process_env);

// Writes the unit for `binary_path` made canonical (or for the running
// executable as the system reports it; a `binary_path` that is no regular
// file this user may execute is refused with InvalidPath "Binary is not an
// executable regular file: {}"), then runs systemctl daemon-reload and
// enable zyr-agent; the unit is not started. Nothing is written when the
// privileges, the executable or the description fail; the unit file is
// replaced whole (a temporary sibling renamed over it, mode 0644 when new), so
// an interrupted install never leaves a partial unit, and a failing systemctl
// call leaves the written file in place. `config_path` is not used: the
// service's agent finds its configuration in its default place.
// Returns "Service installed successfully at: {}\nUse 'systemctl{} start {}' to start the service.".
[[nodiscard]] std::expected<std::string, ServiceError> install_service(
    std::string_view description, const std::optional<std::filesystem::path>& binary_path,
    const std::optional<std::filesystem::path>& config_path, bool user);

// Stops the unit when systemctl is-active says "active" (announcing it on
// `console.out`), disables it (outcome ignored), removes its file when there
// is one, runs daemon-reload, then reset-failed (outcome ignored).
// Returns "Service uninstalled successfully.\nUnit file removed from: {}".
[[nodiscard]] std::expected<std::string, ServiceError> uninstall_service(bool user, Console& console);

// systemctl status zyr-agent: its standard output, or CommandFailed when the
// unit is not running (systemctl's non-zero exit).
[[nodiscard]] std::expected<std::string, ServiceError> service_status(bool user);

}  // namespace zyr::cli
