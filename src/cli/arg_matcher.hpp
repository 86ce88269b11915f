#pragma once
// The generic command-line parser: matches arguments against a CommandDef,
// converts values, applies defaults, enforces required options and answers help
// requests. Pure: it reads only its arguments and prints nothing.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/convert.hpp"
#include "cli/definition.hpp"

namespace zyr::cli {

enum class Stream { Stdout, Stderr };

// A parse that ends the process instead of running a command: the text to
// print, where, and the exit status (0 after a help request, 2 otherwise).
struct ParseExit {
  std::string text;
  Stream stream = Stream::Stderr;
  int status = 2;
  bool operator==(const ParseExit&) const = default;
};

// The chosen subcommand names from the top down ({"jobs", "create"}) and the
// values of the chosen leaf command by argument id, defaults included.
struct ArgMatches {
  std::vector<std::string> subcommands;
  std::map<std::string, Value, std::less<>> values;
};

// The name used in usage lines: the last path component of args[0] when it is
// non-empty valid UTF-8, otherwise the top command's name.
std::string program_name(const CommandDef& top, const std::vector<std::string>& args);

// Matches `args` (args[0] is the program path) against `top`. Names match
// exactly; arguments are read left to right and the first fault ends the parse.
// A value option takes the next argument unless it begins with "-", the text
// after "=" of a long name, or the rest of a short cluster ("-l5", "-l=5").
[[nodiscard]] std::expected<ArgMatches, ParseExit> match_arguments(const CommandDef& top,
                                                                   const std::vector<std::string>& args);

}  // namespace zyr::cli
