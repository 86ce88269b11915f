#pragma once
// The parse step: the process arguments in, one Cli value or a ParseExit out.

#include <expected>
#include <string>
#include <vector>

#include "cli/arg_matcher.hpp"
#include "cli/model.hpp"

namespace zyr::cli {

// Builds the definition, matches `args` (args[0] is the program path; the
// entries are raw bytes, not necessarily text) and fills the model. A help
// request gives the help on Stdout with status 0; no arguments at all, or `jobs`
// or `service` alone, give that command's help on Stderr with status 2; every
// error gives the parser's message on Stderr with status 2. Pure: prints
// nothing, touches nothing.
[[nodiscard]] std::expected<Cli, ParseExit> parse_cli(std::vector<std::string> args);

// Fills the model from a match: the chosen names select the variants and each
// field takes the value of its argument id. A value of another type than the
// field's counts as no value. The error is the message without "error: ":
// "a subcommand is required but one was not provided", "the subcommand '{}'
// wasn't recognized", "the following required argument was not provided: {}".
// With a definition that agrees with the model these never happen.
[[nodiscard]] std::expected<Cli, std::string> fill_cli(const ArgMatches& matches);

}  // namespace zyr::cli
