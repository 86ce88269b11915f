#pragma once
// The process-wide logger: one whole line per event, from any thread.
//
// Line form: <UTC time, 6 fraction digits, Z> <level, 5 columns right-aligned>
// <target>: <message>.  Control characters in the message (C0, DEL, C1 and
// U+2028/U+2029: a line break, a tab, an ESC) are escaped as
// text::append_control_escaped does, invalid UTF-8 bytes as \xhh and a
// backslash as \\, so that an event is one line whatever text it carries and
// reads back unambiguously: callers pass outside text as it is.  Events are filtered by a list of directives
// read from ZYR_LOG (see Filter::parse).  Until a logger is installed nothing is written.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/time.hpp"

namespace zyr::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_column(Level level);

// Which events are written.
//
// Grammar of a directive list: directives separated by ","; white space around a
// directive is ignored and empty directives are skipped.  A directive is a level
// (trace, debug, info, warn, error, off, case-insensitive, or 0-5 where 0 is off)
// for every target, a target prefix alone (every level of those targets), or
// "<target prefix>=<level>".  A target prefix consists of ASCII letters, digits
// and "_", ":", ".", "-"; it matches every target that starts with it (so
// "zyr_agent" matches "zyr_agent_cli" and "zyr_agent::db").  A bare level is the
// least specific directive.  An event is written when the most specific (longest)
// matching directive admits its level; when none matches it is not written, so a
// list of nothing but empty directives writes nothing.  When two directives name
// the same prefix the later one holds.
class Filter {
 public:
  // Events at info and above, whatever their target.
  static Filter default_filter();
  // Nothing is written.
  static Filter none();
  // Parses a directive list; the error is the reason, for the "Ignoring" line.
  // Refused: text that is not UTF-8, an unknown level, an empty target before
  // "=", a character outside the target alphabet, more than one "=".
  [[nodiscard]] static std::expected<Filter, std::string> parse(std::string_view directives);

  // Allocates nothing: it runs before every event.
  bool admits(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target_prefix;     // empty: every target
    std::optional<Level> maximum;  // absent: off
  };
  std::vector<Directive> directives_;  // longest prefix first
};

// What the environment asks of the logger.
struct EnvironmentSettings {
  Filter filter = Filter::default_filter();
  bool ansi = true;
  // The line to print on standard error when the filter value was refused.
  std::optional<std::string> ignoring_line;
};

// The variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "ZYR_LOG";

// Settings from the raw bytes of ZYR_LOG and NO_COLOR (absent when unset).
// An empty or blank ZYR_LOG counts as unset. A value that does not parse gives
// Filter::none() and an ignoring line naming the quoted value and the reason; a
// value that is not UTF-8 gives the default filter and an ignoring line with the
// reason only. NO_COLOR set to a non-empty value turns colours off.
EnvironmentSettings settings_from_environment(std::optional<std::string_view> filter_value,
                                              std::optional<std::string_view> no_color_value);

// Receives one complete line, line feed included, once per event.  It may be
// called from several threads at once and must be safe for that.
using Sink = std::function<void(std::string_view line)>;

// A sink that writes each line to standard output with one write(2) loop
// (retried on partial writes and EINTR) under a process-wide lock, so lines of
// concurrent events never mix.  A line that cannot be written is dropped.
Sink stdout_sink();

struct Options {
  Filter filter = Filter::default_filter();
  bool ansi = true;  // ANSI colours on the time, level and target
  Sink sink = stdout_sink();
  // Its wall time is stamped on each event. Absent: time::now_utc (the real
  // Clock lives in the runtime, above this module).
  std::shared_ptr<const Clock> clock;
};

// Installs the process-wide logger. Returns false and changes nothing when one
// is installed already.
bool install(Options options);

// Reads ZYR_LOG and NO_COLOR, prints the ignoring line (if any) on standard
// error and installs the logger on standard output. Returns what install returns.
bool install_from_environment();

namespace detail {
struct Logger;
}  // namespace detail

// Replaces the process-wide logger for the life of the object; the previous one
// (or none) comes back on destruction.  Scopes must end in the reverse order of
// their creation.
class ScopedLoggerForTesting {
 public:
  explicit ScopedLoggerForTesting(Options options);
  ~ScopedLoggerForTesting();
  ScopedLoggerForTesting(const ScopedLoggerForTesting&) = delete;
  ScopedLoggerForTesting& operator=(const ScopedLoggerForTesting&) = delete;

 private:
  std::shared_ptr<const detail::Logger> previous_;
};

// Whether an event would be written; false when no logger is installed.
bool enabled(Level level, std::string_view target);

// Writes one event when `enabled`.  Never throws: an event whose line cannot be
// built or written (no memory, a failing clock or sink) is dropped.
void write(Level level, std::string_view target, std::string_view message);

// Logging never throws into its caller: a message that cannot be formatted (no
// memory, a throwing formatter) is dropped with its event.
template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  try {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
  }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace zyr::log
