/*
 * Parses a command line against a tree of CommandDef in one left-to-right pass, kept in a Matcher
 * object. run first walks down through subcommands while the current command has any, matching the
 * options of each intermediate command along the way. It then feeds every remaining argument to
 * the leaf, checks required options and applies defaults. Any fault or help request becomes a
 * ParseExit that is returned at once. The methods share four pieces of state: the cursor next_,
 * the current command, the usage path and the collected matches.
 */
#include "cli/arg_matcher.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/help.hpp"
#include "util/text.hpp"

namespace zyr::cli {
namespace {

// Arguments need not be text; messages show them decoded lossily.
std::string shown(std::string_view raw) {
  return text::decode_utf8_lossy(raw);
}

// The first character of `bytes` (one UTF-8 sequence, or U+FFFD), for naming an
// unknown short option.
std::string first_character(std::string_view bytes) {
  // Decoding first turns any invalid byte into U+FFFD, so the length of the first decoded sequence
  // cuts off exactly one character. For example, "qz" gives "q".
  const std::string decoded = text::decode_utf8_lossy(bytes);
  return decoded.substr(0, text::decode_utf8_at(decoded, 0).length);
}

bool is_long_option(std::string_view arg) {
  // Requires at least one character after "--", so a bare "--" is not a long option.
  return arg.size() > 2 && arg.starts_with("--");
}
bool is_short_cluster(std::string_view arg) {
  // Excludes a lone "-" and anything starting with "--". For example, "-abc" is a cluster of a, b
  // and c.
  return arg.size() > 1 && arg[0] == '-' && arg[1] != '-';
}

class Matcher {
 public:
  // path_ starts as the program name and grows by one name on each descend, giving usage paths
  // such as "prog jobs create".
  Matcher(const CommandDef& top, const std::vector<std::string>& args)
      : args_(args), command_(&top), path_(program_name(top, args)) {}

  std::expected<ArgMatches, ParseExit> run() {
    // Options met before a subcommand name belong to the command reached so far. An argument that
    // is neither option-like nor a known subcommand name ends the parse.
    while (!command_->subcommands.empty()) {
      if (next_ == args_.size()) {
        // When the arguments run out while a subcommand is still to be chosen, the first match
        // wins: help on stderr with status 2, then the required-subcommand error, then the matches
        // so far.
        if (command_->help_when_no_arguments) return std::unexpected(help(Stream::Stderr, 2));
        if (command_->subcommand_required)
          return std::unexpected(error("a subcommand is required but one was not provided"));
        return std::move(matches_);
      }
      const std::string& arg = args_[next_++];
      // The word help is recognised only where a subcommand name may stand, never among a leaf's
      // arguments.
      if (arg == "help") return std::unexpected(help_subcommand());
      // "-" and "--" reach process_argument only to be refused there as unexpected arguments.
      if (is_long_option(arg) || is_short_cluster(arg) || arg == "-" || arg == "--") {
        if (auto exit = process_argument(arg)) return std::unexpected(std::move(*exit));
        continue;
      }
      const CommandDef* sub = command_->find_subcommand(arg);
      if (sub == nullptr) return std::unexpected(unrecognized_subcommand(arg));
      descend(*sub);
    }
    // At a leaf every argument must be an option, so any positional argument is refused.
    while (next_ < args_.size()) {
      if (auto exit = process_argument(args_[next_++])) return std::unexpected(std::move(*exit));
    }
    if (auto exit = finish_leaf()) return std::unexpected(std::move(*exit));
    return std::move(matches_);
  }

 private:
  const std::vector<std::string>& args_;
  // Starts at 1 to skip args[0], the program path.
  std::size_t next_ = 1;
  const CommandDef* command_;
  CommandPath path_;
  ArgMatches matches_;

  void descend(const CommandDef& sub) {
    command_ = &sub;
    path_ += " " + sub.name;
    matches_.subcommands.push_back(sub.name);
  }

  // The status is 0 on stdout for --help, -h or the help word. It is 2 on stderr when a command
  // without arguments asks for help.
  ParseExit help(Stream stream, int status) const { return {render_help(*command_, path_), stream, status}; }

  ParseExit error(std::string_view problem, std::string_view tip = {}) const {
    return {render_error(problem, tip, render_usage(*command_, path_)), Stream::Stderr, 2};
  }

  ParseExit unrecognized_subcommand(std::string_view name) const {
    std::vector<std::string> names;
    for (const CommandDef& sub : command_->subcommands) names.push_back(sub.name);
    names.emplace_back("help");
    return error(fmt::format("unrecognized subcommand '{}'", shown(name)),
                 similar_tip("subcommand", similar_names(shown(name), names)));
  }

  // `help`, `help jobs`, `help jobs create`: the help of the named command.
  ParseExit help_subcommand() {
    // Each further word must name a subcommand of the command reached so far. An option-like word
    // or an unknown name gives an error instead of help.
    while (next_ < args_.size()) {
      const std::string& name = args_[next_++];
      if (name.starts_with("-")) return error(fmt::format("unexpected argument '{}' found", shown(name)));
      const CommandDef* sub = command_->find_subcommand(name);
      if (sub == nullptr) return unrecognized_subcommand(name);
      descend(*sub);
    }
    return help(Stream::Stdout, 0);
  }

  const OptionDef* find_long(std::string_view name) const {
    const auto found = std::ranges::find_if(
        command_->options, [&](const OptionDef& option) { return option.long_name() == name; });
    return found == command_->options.end() ? nullptr : &*found;
  }

  const OptionDef* find_short(char name) const {
    const auto found = std::ranges::find(command_->options, name, &OptionDef::short_name);
    // A '\0' byte never matches, even an option whose short_name is '\0'.
    return name == '\0' || found == command_->options.end() ? nullptr : &*found;
  }

  // Whether `arg` begins with an option that this command declares; such an
  // argument is never taken as the value of the option before it.
  bool starts_known_option(std::string_view arg) const {
    if (is_long_option(arg)) {
      const std::string_view body = arg.substr(2);
      // For "--name=5" the name is "name". Without '=', find returns npos and substr keeps the
      // whole body.
      const std::string_view name = body.substr(0, body.find('='));
      return name == "help" || find_long(name) != nullptr;
    }
    // Only the first letter of a cluster is checked, so "-lv" counts as known when l is declared.
    // The letter 'h' always counts, as help.
    if (is_short_cluster(arg)) return arg[1] == 'h' || find_short(arg[1]) != nullptr;
    return false;
  }

  ParseExit unexpected_argument(std::string_view arg) const {
    return error(fmt::format("unexpected argument '{}' found", shown(arg)));
  }

  std::optional<ParseExit> process_argument(std::string_view arg) {
    if (is_long_option(arg)) return process_long(arg.substr(2));
    if (is_short_cluster(arg)) return process_short(arg);
    // Reached for "-", "--" and any positional argument.
    return unexpected_argument(arg);
  }

  std::optional<ParseExit> process_long(std::string_view body) {
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> attached;
    // "--name=" attaches an empty value, unlike "--name" alone, which attaches none.
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);
    if (name == "help") {
      if (attached) return unexpected_value(*attached, "--help");
      return help(Stream::Stdout, 0);
    }
    const OptionDef* option = find_long(name);
    if (option == nullptr) {
      std::vector<std::string> names;
      for (const OptionDef& known : command_->options) names.push_back("--" + known.long_name());
      names.emplace_back("--help");
      const std::string typed = "--" + shown(name);
      return error(fmt::format("unexpected argument '{}' found", typed),
                   similar_tip("argument", similar_names(typed, names)));
    }
    return process_option(*option, attached);
  }

  std::optional<ParseExit> process_short(std::string_view cluster) {
    // Flags in a cluster are taken one after another, and the first value option takes the rest of
    // the cluster. So "-vl5" sets v and gives l "5", and "-l=5" drops the '='.
    for (std::size_t at = 1; at < cluster.size(); ++at) {
      // An h anywhere in the cluster before a value option answers help at once, even after other
      // flags.
      if (cluster[at] == 'h') return help(Stream::Stdout, 0);
      const OptionDef* option = find_short(cluster[at]);
      // Built piece by piece: "-" + std::string makes g++ 12 report a false
      // -Wrestrict (GCC bug 105329).
      if (option == nullptr)
        return unexpected_argument(std::string(1, '-').append(first_character(cluster.substr(at))));
      if (option->is_flag()) {
        if (auto exit = process_option(*option, std::nullopt)) return exit;
        continue;
      }
      std::string_view rest = cluster.substr(at + 1);
      std::optional<std::string_view> attached;
      if (rest.starts_with('=')) {
        attached = rest.substr(1);
      } else if (!rest.empty()) {
        attached = rest;
      }
      return process_option(*option, attached);
    }
    // Every letter was a flag.
    return std::nullopt;
  }

  ParseExit unexpected_value(std::string_view value, std::string_view option) const {
    return error(
        fmt::format("unexpected value '{}' for '{}' found; no more were expected", shown(value), option));
  }

  // An option without its value is refused as one given the empty value.
  ParseExit missing_value(const OptionDef& option) const {
    return error(ConversionError{ConversionError::Kind::EmptyValue, {}}.display({}, option.display_name()));
  }

  std::optional<ParseExit> process_option(const OptionDef& option, std::optional<std::string_view> attached) {
    // Each option may appear only once. A second occurrence is an error even if it carries the
    // same value.
    if (matches_.values.contains(option.id)) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", option.display_name()));
    }
    if (option.is_flag()) {
      if (attached) return unexpected_value(*attached, option.display_name());
      matches_.values.emplace(option.id, true);
      return std::nullopt;
    }
    std::string_view raw;
    if (attached) {
      raw = *attached;
    } else if (next_ < args_.size() && !args_[next_].starts_with('-')) {
      raw = args_[next_++];
    } else if (next_ < args_.size() && !starts_known_option(args_[next_])) {
      // The argument that looks like an option fails on its own account.
      return process_argument(args_[next_++]).value_or(missing_value(option));
    } else {
      // Reached at the end of the arguments or before a declared option. For example, "-l --help"
      // leaves -l without a value instead of showing help.
      return missing_value(option);
    }
    return store_value(option, raw);
  }

  std::optional<ParseExit> store_value(const OptionDef& option, std::string_view raw) {
    auto converted = convert_value(option.type, raw);
    if (converted) {
      matches_.values.emplace(option.id, std::move(*converted));
      return std::nullopt;
    }
    // The message names both the raw text and the option's display name.
    return error(converted.error().display(raw, option.display_name()));
  }

  // Required options, then defaults for the options that were not given (a
  // flag's default is false).
  std::optional<ParseExit> finish_leaf() {
    // All missing required options are gathered into one message, one indented line each, before
    // any default is applied.
    std::string missing;
    for (const OptionDef& option : command_->options) {
      if (option.required && !matches_.values.contains(option.id)) missing += "\n  " + option.display_name();
    }
    if (!missing.empty()) return error("the following required arguments were not provided:" + missing);
    for (const OptionDef& option : command_->options) {
      if (matches_.values.contains(option.id)) continue;
      if (option.is_flag()) {
        matches_.values.emplace(option.id, false);
      } else if (option.default_value) {
        // A default goes through the same conversion as a typed value, so a default that fails to
        // convert ends the parse with an error.
        if (auto exit = store_value(option, *option.default_value)) return exit;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::string program_name(const CommandDef& top, const std::vector<std::string>& args) {
  // An empty argument vector has no path to take a name from.
  if (args.empty()) return top.name;
  const std::string_view path = args.front();
  // "/usr/bin/agent" gives "agent". "dir/" leaves an empty last part, so the function falls back
  // to top.name.
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || !text::is_valid_utf8(last)) return top.name;
  return std::string(last);
}

std::expected<ArgMatches, ParseExit> match_arguments(const CommandDef& top,
                                                     const std::vector<std::string>& args) {
  return Matcher(top, args).run();
}

}  // namespace zyr::cli
