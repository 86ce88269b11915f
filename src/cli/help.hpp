#pragma once
// The texts the parser prints: help, usage lines and error messages, all made
// from the definition.

#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.hpp"

namespace zyr::cli {

// The program name and the subcommand names leading to a command, joined by
// spaces: "zyr-agent-cli jobs create".
using CommandPath = std::string;

// "zyr-agent-cli jobs <COMMAND>" for a command with subcommands; otherwise the
// path, "[OPTIONS]" when the command declares options, then each required
// option as "--name <VALUE>" in definition order.
std::string render_usage(const CommandDef& command, const CommandPath& path);

// The about text, the usage line, the subcommands with the parser's own `help`
// entry (when there are subcommands) and the options with the parser's own
// -h/--help, each section aligned on its own; ends with a line feed.
std::string render_help(const CommandDef& command, const CommandPath& path);

// A parser error: "error: " and `problem` (which may span lines), an optional
// tip after a blank line, the usage after a blank line, and the hint naming
// --help. Ends with a line feed.
std::string render_error(std::string_view problem, std::string_view tip, const std::string& usage);

// The candidates that look like `typed` (Jaro similarity of at least 0.8), the most
// similar first; ties keep the candidates' order.
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates);

// "a similar subcommand exists: 'status'" or "some similar subcommands exist:
// 'start', 'status'" for `noun` "subcommand"; empty when there is no candidate.
std::string similar_tip(std::string_view noun, const std::vector<std::string>& names);

}  // namespace zyr::cli
