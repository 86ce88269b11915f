#include "cli/console.hpp"

#include <unistd.h>

#include "util/file_io.hpp"

namespace zyr::cli {

Console Console::standard() {
  return {[](std::string_view text) { static_cast<void>(files::write_all(STDOUT_FILENO, text)); },
          [](std::string_view text) { static_cast<void>(files::write_all(STDERR_FILENO, text)); }};
}

}  // namespace zyr::cli
