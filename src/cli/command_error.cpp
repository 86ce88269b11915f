/*
 * The factories differ only in whether text::quote_debug quotes the text and in the exit status:
 * the default 1, or 128 plus the signal number, so signal 2 gives 130.
 */
#include "cli/command_error.hpp"

#include "util/text.hpp"

namespace zyr::cli {

CommandError CommandError::message(std::string_view text) {
  return CommandError(text::quote_debug(text));
}

CommandError CommandError::verbatim(std::string_view text) {
  return CommandError(std::string(text));
}

CommandError CommandError::interrupted(std::string_view text, int signal_number) {
  return CommandError(text::quote_debug(text), 128 + signal_number);
}

CommandError CommandError::signalled(int signal_number) {
  return CommandError(std::string(), 128 + signal_number);
}

}  // namespace zyr::cli
