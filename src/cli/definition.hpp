#pragma once
// The declarative definition of the command line: one table of commands and
// options that drives matching, value conversion, help, usage and every error
// text of the matcher (arg_matcher.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::cli {

// How a value option's argument becomes a field value (convert.hpp).
enum class ValueType {
  Text,           // valid UTF-8, the empty text included
  Path,           // any non-empty bytes
  UnsignedInt64,  // decimal, optional "+"
  SignedInt32,    // decimal, optional sign, read as 64 bits then held to 32
  SignedInt64,    // decimal, optional sign
  Boolean,        // exactly "true" or "false"
};

struct OptionDef {
  std::string id{};                  // the model's field name; the long name is derived from it
  char short_name = '\0';            // '\0': no short name
  std::string value_name{};          // empty for a flag; shown as <VALUE_NAME>
  ValueType type = ValueType::Text;  // value options only
  bool required = false;
  std::optional<std::string> default_value{};  // converted like a given value
  std::string help{};

  bool is_flag() const { return value_name.empty(); }
  // The id with each "_" written "-", without the leading "--".
  std::string long_name() const;
  // How messages name the option: "--limit <LIMIT>", "--daemon".
  std::string display_name() const;
};

// A command with subcommands has no options of its own besides the parser's
// -h/--help; only the chosen leaf command's values reach the model.
struct CommandDef {
  std::string name{};
  std::string about{};
  std::vector<OptionDef> options{};
  std::vector<CommandDef> subcommands{};
  bool subcommand_required = false;
  bool help_when_no_arguments = false;

  const CommandDef* find_subcommand(std::string_view subcommand_name) const;
};

// The configuration-path option, declared in the same form by every command
// that loads the configuration.
OptionDef config_option();

// The complete definition: the top-level command "zyr-agent-cli" and its nine
// subcommands, with the `jobs` and `service` groups filled in.
CommandDef build_cli_command();

// Appends the nine top-level subcommands, in help order, to `top`.
CommandDef build_subcommands(CommandDef top);

// Appends the six subcommands of `jobs`, in help order, to `jobs`.
CommandDef build_job_subcommands(CommandDef jobs);

}  // namespace zyr::cli
