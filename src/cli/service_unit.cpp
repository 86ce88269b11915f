/*
 * Builds the text of the agent's systemd unit file from a description and an executable path.
 * description_value and exec_start_value each check one value and escape it for systemd, returning
 * an error for text that systemd cannot carry. unit_file_text then puts the two results into one
 * of two fixed templates. It adds no escaping of its own, so callers pass it the results of the
 * two value functions.
 */
#include "cli/service_unit.hpp"

#include <fmt/format.h>

#include "cli/listing.hpp"
#include "util/text.hpp"

namespace zyr::cli {
namespace {

// The first {} is filled with Description= and the second with ExecStart=, in that order. Any
// other brace added to a template would break fmt at run time.
constexpr std::string_view kSystemTemplate = R"([Unit]
Description={}
After=network.target

[Service]
Type=simple
ExecStart={}
Restart=on-failure
RestartSec=10s
StandardOutput=journal
StandardError=journal
SyslogIdentifier=zyr-agent

# Run as non-root user (create zyr-agent user if needed)
User=zyr-agent
Group=zyr-agent

# Working directory
WorkingDirectory=/var/lib/zyr-agent

# Graceful shutdown timeout (allow in-progress transfers to complete)
TimeoutStopSec=300
KillMode=mixed
KillSignal=SIGTERM

# Security hardening
NoNewPrivileges=true
PrivateTmp=true
ProtectSystem=strict
ProtectHome=read-only
ReadWritePaths=/var/lib/zyr-agent

[Install]
WantedBy=multi-user.target
)";

// The user-level template has no User=, Group= or WorkingDirectory= lines, and it is wanted by
// default.target instead of multi-user.target.
constexpr std::string_view kUserTemplate = R"([Unit]
Description={}

[Service]
Type=simple
ExecStart={}
Restart=on-failure
RestartSec=10s
StandardOutput=journal
StandardError=journal
SyslogIdentifier=zyr-agent

# Graceful shutdown timeout (allow in-progress transfers to complete)
TimeoutStopSec=300
KillMode=mixed
KillSignal=SIGTERM

# Security hardening
NoNewPrivileges=true
PrivateTmp=true

[Install]
WantedBy=default.target
)";

// Specifiers are expanded in every value of a unit file, ExecStart= included.
std::string escape_specifiers(std::string_view text) {
  // Example: "50%" becomes "50%%", which systemd's specifier expansion reads back as "50%".
  // Reserving the input size covers the usual case of no '%'.
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

}  // namespace

// The control-character check runs before the backslash check, so "a\nb\\" is reported for its
// control character.
std::expected<std::string, ServiceError> description_value(std::string_view description) {
  if (contains_control_character(description)) {
    return std::unexpected(ServiceError::invalid_description(
        fmt::format("{} contains a control character", text::quote_debug(description))));
  }
  if (description.ends_with('\\')) {
    return std::unexpected(ServiceError::invalid_description(
        fmt::format("{} ends with a backslash, which would join the next line of the unit file to it",
                    text::quote_debug(description))));
  }
  return escape_specifiers(description);
}

std::expected<std::string, ServiceError> exec_start_value(const std::filesystem::path& executable) {
  const std::string& path = executable.native();
  if (!text::is_valid_utf8(path)) {
    return std::unexpected(
        ServiceError::invalid_path(fmt::format("{} is not valid UTF-8", text::quote_debug(path))));
  }
  if (contains_control_character(path)) {
    return std::unexpected(
        ServiceError::invalid_path(fmt::format("{} contains a control character", text::quote_debug(path))));
  }
  // Checked after the UTF-8 and control-character tests, so each path is reported for the first
  // rule it breaks.
  if (path.find_first_of("\"'\\") != std::string::npos) {
    return std::unexpected(ServiceError::invalid_path(
        fmt::format("{} contains a quote or a backslash, which systemd refuses in the path of an executable",
                    text::quote_debug(path))));
  }
  // Control characters are refused above, so a space is the only character
  // at which systemd would split the path into words.
  const std::string escaped = escape_specifiers(path);
  // Example: "/opt/my app/zyr" gives "\"/opt/my app/zyr\" start --daemon", while "/usr/bin/zyr"
  // gives "/usr/bin/zyr start --daemon".
  const bool quoted = path.find(' ') != std::string::npos;
  return fmt::format("{}{}{} start --daemon", quoted ? "\"" : "", escaped, quoted ? "\"" : "");
}

std::string unit_file_text(bool user, std::string_view description, std::string_view exec_start) {
  // fmt::runtime is needed because the format string is picked at run time, not fixed at compile
  // time.
  return fmt::format(fmt::runtime(user ? kUserTemplate : kSystemTemplate), description, exec_start);
}

}  // namespace zyr::cli
