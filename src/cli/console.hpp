#pragma once
// Where command handlers and the entry write what the user reads.

#include <functional>
#include <string_view>

namespace zyr::cli {

// Two writers, for standard output and standard error. Each call writes its text
// whole; a failed write is dropped, and a failure on standard output is kept
// for the end of the command, which reports it. Used from the one task that
// runs the command.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The errno of the first write to `out` that failed, 0 while none did.
  // Empty: this console's writes cannot fail.
  std::function<int()> out_failure;

  // The process's standard output and standard error, unbuffered, so that the
  // handlers' lines and the log lines keep their order.
  static Console standard();
};

}  // namespace zyr::cli
