#pragma once
// Runs a program to its end with a given environment and captures its output.

#include <string>
#include <vector>

namespace zyr::cli::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  int end_signal = 0;    // the signal that ended the process, 0 when it exited
  std::string out;
  std::string err;
};

// Starts `args[0]` (an absolute path) with `args` and exactly the environment
// `env` ("NAME=value" entries), standard input from /dev/null, and waits until
// it has exited and both of its output streams are closed. Fails the current
// test when the process cannot be started.
ProcessResult run_process(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace zyr::cli::testing
