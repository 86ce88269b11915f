/*
 * Builds the message error for a command this build does not have yet.
 */
#include "cli/commands/not_available.hpp"

#include <fmt/format.h>

namespace zyr::cli {

CommandError not_available(std::string_view command) {
  return CommandError::message(fmt::format("The {} command is not available in this build yet", command));
}

}  // namespace zyr::cli
