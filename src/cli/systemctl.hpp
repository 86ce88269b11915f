#pragma once
// Calls of the external program systemctl, the one way the service command
// talks to systemd.

#include <expected>
#include <string>
#include <vector>

#include "cli/service_error.hpp"

namespace zyr::cli {

// Runs "systemctl" from the search path with "--user" first when `user` is
// set, then `arguments` (not empty), with standard input closed and both
// outputs captured, and waits for it. Blocks the calling thread.
//
// Returns systemctl's standard output as text (invalid UTF-8 replaced by
// U+FFFD, nothing trimmed) when it exits with status 0, or whatever its exit
// when the first argument is "is-active", whose status only says whether the
// unit runs. Errors, CommandFailed: "Failed to execute systemctl: {}" with the
// operating system's text when it cannot be started; "systemctl {} failed: {}"
// with the arguments (without "--user") and its standard error otherwise.
[[nodiscard]] std::expected<std::string, ServiceError> run_systemctl(
    bool user, const std::vector<std::string>& arguments);

}  // namespace zyr::cli
