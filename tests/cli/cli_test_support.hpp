#pragma once
// Helpers of the command-line tests.

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "cli/arg_matcher.hpp"

namespace zyr::cli {

// Readable failure output for GoogleTest.
inline void PrintTo(const ParseExit& exit, std::ostream* os) {
  *os << (exit.stream == Stream::Stdout ? "stdout" : "stderr") << " status " << exit.status << ":\n"
      << exit.text;
}

}  // namespace zyr::cli

namespace zyr::cli::testing {

// The process arguments of a run: the program path, then `rest`.
inline std::vector<std::string> argv_of(std::initializer_list<std::string> rest) {
  std::vector<std::string> args = {"zyr-agent-cli"};
  args.insert(args.end(), rest);
  return args;
}

}  // namespace zyr::cli::testing
