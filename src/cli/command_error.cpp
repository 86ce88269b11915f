#include "cli/command_error.hpp"

#include "util/text.hpp"

namespace zyr::cli {

CommandError CommandError::message(std::string_view text) {
  return CommandError(text::quote_debug(text));
}

}  // namespace zyr::cli
