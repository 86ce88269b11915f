#pragma once
// Where command handlers and the entry write what the user reads.

#include <functional>
#include <string_view>

namespace zyr::cli {

// Two writers, for standard output and standard error. Each call writes its text
// whole; a failed write is dropped (there is nowhere left to report it). Used
// from the one task that runs the command.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // The process's standard output and standard error, unbuffered, so that the
  // handlers' lines and the log lines keep their order.
  static Console standard();
};

}  // namespace zyr::cli
