#pragma once
// The text of the agent's systemd unit file. Pure functions: nothing here
// touches the file system.
//
// systemd expands specifiers ("%n", "%h" ...) in both values and splits
// ExecStart= into words at spaces, so the values are escaped for it; the
// text systemd reads back is exactly the description and the executable path
// given. What systemd cannot carry is refused instead of being written wrongly.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/service_error.hpp"

namespace zyr::cli {

// The name of the unit in every systemctl call; its file is "zyr-agent.service".
inline constexpr std::string_view SERVICE_NAME = "zyr-agent";
inline constexpr std::string_view kUnitFileName = "zyr-agent.service";
inline constexpr std::string_view kDefaultServiceDescription = "ZYR Agent - Managed File Transfer Service";

// The Description= value: `description` with each "%" written "%%".
// InvalidDescription when it holds a control character (a line feed would
// start a line of its own in the unit) or ends with a backslash (systemd would
// join the next line of the unit to it).
[[nodiscard]] std::expected<std::string, ServiceError> description_value(std::string_view description);

// The ExecStart= value: the executable path, then " start --daemon". Each "%"
// is written "%%"; a path holding a space is put in double quotes; "$" stays as
// it is (systemd expands variables only in the arguments). An ordinary path is
// written unchanged. InvalidPath when the path is not valid UTF-8, holds a
// control character, or holds a quote or a backslash, which systemd refuses in
// the name of an executable whatever the escaping.
[[nodiscard]] std::expected<std::string, ServiceError> exec_start_value(
    const std::filesystem::path& executable);

// The system-level template (`user` false) or the user-level one, filled with
// the two values as they are given.
std::string unit_file_text(bool user, std::string_view description, std::string_view exec_start);

}  // namespace zyr::cli
