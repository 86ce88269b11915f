#pragma once

#include <string_view>

#include "cli/command_error.hpp"

namespace zyr::cli {

// The error of a command whose handler this build does not have yet:
// "The <command> command is not available in this build yet".
CommandError not_available(std::string_view command);

}  // namespace zyr::cli
