#include "cli/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace zyr::cli {
namespace {

void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Console Console::standard() {
  return {[](std::string_view text) { write_whole(STDOUT_FILENO, text); },
          [](std::string_view text) { write_whole(STDERR_FILENO, text); }};
}

}  // namespace zyr::cli
