/*
 * Renders every text the parser shows from a CommandDef: help pages, usage lines, error messages
 * and tips that name similar names. render_help builds its Commands and Options sections as Rows
 * laid out by append_rows, with option_column and option_help giving each option's two cells.
 * render_error wraps a problem with an optional tip and a render_usage line. similar_names scores
 * candidates with jaro_similarity, and similar_tip turns what survives into a sentence, so one's
 * output feeds the other.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace zyr::cli {
namespace {

constexpr const char* kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

struct Row {
  std::string left;
  std::string right;
};

// Two-space indent, the left column padded to the widest entry, two spaces, the
// right column. No wrapping: a long help text stays on one line.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  // The widest left cell sets the padding for this section only, so Commands and Options align
  // independently of each other.
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.left.size());
  out += heading;
  out += ":\n";
  for (const Row& row : rows) {
    out += fmt::format("  {:<{}}  {}\n", row.left, width, row.right);
  }
}

// Left cell, e.g. "-n, --name <NAME>"; without a short name four spaces stand where "-n, " would
// be, so every "--" lines up, as in "    --schedule <SCHEDULE>".
std::string option_column(const OptionDef& option) {
  std::string column = option.short_name != '\0' ? fmt::format("-{}, ", option.short_name) : "    ";
  column += "--" + option.long_name();
  if (!option.is_flag()) column += fmt::format(" <{}>", option.value_name);
  return column;
}

std::string option_help(const OptionDef& option) {
  std::string help = option.help;
  // The default is shown as its unconverted text, e.g. " [default: local]" for protocol; a Boolean
  // value option also lists its two spellings, a flag never does.
  if (option.default_value) help += fmt::format(" [default: {}]", *option.default_value);
  if (!option.is_flag() && option.type == ValueType::Boolean) help += " [possible values: true, false]";
  return help;
}

double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Matching window: half the longer length minus one, e.g. 2 for lengths 5 and 6; when the longer
  // text has one character it is 0, so only equal positions match.
  const std::size_t window = std::max(a.size(), b.size()) / 2 - (std::max(a.size(), b.size()) >= 2 ? 1 : 0);
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  // Walks both matched sequences in order; each position where they differ is half a
  // transposition, and the integer halving below drops an odd leftover.
  std::size_t half_transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions / 2);
  // Example: "statu" against "status" matches all five characters in order with no transpositions,
  // giving (5/5 + 5/6 + 5/5) / 3, about 0.94.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

}  // namespace

std::string render_usage(const CommandDef& command, const CommandPath& path) {
  // A command with subcommands shows only "<COMMAND>" after its path, never its options.
  if (!command.subcommands.empty()) return path + " <COMMAND>";
  std::string usage = path;
  if (!command.options.empty()) usage += " [OPTIONS]";
  for (const OptionDef& option : command.options) {
    // Appended piece by piece: " " + std::string makes g++ 12 report a false
    // -Wrestrict (GCC bug 105329).
    if (option.required) usage.append(1, ' ').append(option.display_name());
  }
  return usage;
}

std::string render_help(const CommandDef& command, const CommandPath& path) {
  std::string out = fmt::format("{}\n\nUsage: {}\n\n", command.about, render_usage(command, path));
  if (!command.subcommands.empty()) {
    std::vector<Row> rows;
    for (const CommandDef& sub : command.subcommands) rows.push_back({sub.name, sub.about});
    rows.push_back({"help", kHelpSubcommandAbout});
    append_rows(out, "Commands", rows);
    out += '\n';
  }
  std::vector<Row> rows;
  for (const OptionDef& option : command.options)
    rows.push_back({option_column(option), option_help(option)});
  // -h/--help is always the last option row, so a command without options still gets an Options
  // section holding only it.
  rows.push_back({"-h, --help", "Print help"});
  append_rows(out, "Options", rows);
  return out;
}

std::string render_error(std::string_view problem, std::string_view tip, const std::string& usage) {
  std::string out = fmt::format("error: {}\n\n", problem);
  // An empty tip adds no line at all, so similar_tip's empty result can be passed straight in.
  if (!tip.empty()) out += fmt::format("  tip: {}\n\n", tip);
  out += fmt::format("Usage: {}\n\nFor more information, try '--help'.\n", usage);
  return out;
}

std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& candidate : candidates) {
    const double score = jaro_similarity(typed, candidate);
    if (score >= 0.8) scored.emplace_back(score, candidate);
  }
  // Stable sort on descending score keeps tied candidates in their given order.
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> names;
  for (auto& [score, name] : scored) names.push_back(std::move(name));
  return names;
}

std::string similar_tip(std::string_view noun, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string quoted;
  for (const std::string& name : names) {
    if (!quoted.empty()) quoted += ", ";
    quoted += fmt::format("'{}'", name);
  }
  if (names.size() == 1) return fmt::format("a similar {} exists: {}", noun, quoted);
  return fmt::format("some similar {}s exist: {}", noun, quoted);
}

}  // namespace zyr::cli
