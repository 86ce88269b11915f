#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "util/file_io.hpp"
#include "util/text.hpp"

namespace zyr::log {

namespace detail {

// What an installed logger holds; immutable once published, so readers on any
// thread use it without a lock for as long as they keep their reference.
struct Logger {
  Filter filter;
  bool ansi = true;
  Sink sink;
  std::shared_ptr<const Clock> clock;  // absent: time::now_utc
};

}  // namespace detail

namespace {

using detail::Logger;

// The process-wide logger; empty until one is installed.  Readers load it
// atomically, so a logger swapped by a test scope stays alive for an event in
// flight on another thread.
std::atomic<std::shared_ptr<const Logger>>& current_logger() {
  static std::atomic<std::shared_ptr<const Logger>> logger;
  return logger;
}

struct LevelStyle {
  std::string_view column;  // five columns, right-aligned
  std::string_view colour;  // SGR parameter used when colours are on
};

// The one table of level columns and colours.
LevelStyle style_of(Level level) {
  switch (level) {
    case Level::Error:
      return {"ERROR", "31"};
    case Level::Warn:
      return {" WARN", "33"};
    case Level::Info:
      return {" INFO", "32"};
    case Level::Debug:
      return {"DEBUG", "34"};
    case Level::Trace:
      return {"TRACE", "35"};
  }
  return {"?????", "0"};
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string render(const Logger& logger, Level level, std::string_view target, std::string_view message) {
  const std::string time = time::format_rfc3339_log(logger.clock ? logger.clock->wall() : time::now_utc());
  const LevelStyle style = style_of(level);
  std::string line;
  line.reserve(time.size() + target.size() + message.size() + 48);
  if (logger.ansi) {
    line.append(kDim).append(time).append(kReset);
    line.append(" \x1b[").append(style.colour).append("m").append(style.column).append(kReset);
    line.append(" ").append(kDim).append(target).append(": ").append(kReset);
  } else {
    line.append(time).append(" ").append(style.column).append(" ").append(target).append(": ");
  }
  // Outside text reaches messages (ids, paths, bodies from peers): escaped
  // here, so that every event stays one line whoever logs it.
  text::append_control_escaped(line, message);
  line.append("\n");
  return line;
}

// Every line the logger itself puts on a standard stream goes through this one
// lock, so two lines never interleave even when a write is split by the kernel.
std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes all of `bytes` to `fd`; a failure is dropped because there is
// nowhere left to report it.
void write_whole(int fd, std::string_view bytes) {
  const std::lock_guard lock(output_mutex());
  static_cast<void>(files::write_all(fd, bytes));
}

std::shared_ptr<const Logger> make_logger(Options options) {
  return std::make_shared<const Logger>(
      Logger{std::move(options.filter), options.ansi, std::move(options.sink), std::move(options.clock)});
}

// ---- directive grammar ----

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// A level name or digit: 0 for off, 1 (error) to 5 (trace); absent when unknown.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int rank = 0; rank < 6; ++rank) {
    if (equals_ignoring_ascii_case(text, kNames[rank])) return rank;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
  return std::nullopt;
}

std::optional<Level> maximum_of(int rank) {
  if (rank == 0) return std::nullopt;
  return static_cast<Level>(rank);
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-';
}

// The first character of `target` outside the alphabet, as its whole UTF-8
// sequence (so the reason shows the character, not a stray byte), if any.
std::optional<std::string_view> first_invalid_char(std::string_view target) {
  const auto bad = std::ranges::find_if_not(target, is_target_char);
  if (bad == target.end()) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(bad - target.begin());
  std::size_t end = start + 1;
  while (end < target.size() && (static_cast<unsigned char>(target[end]) & 0xC0) == 0x80) ++end;
  return target.substr(start, end - start);
}

struct ParsedDirective {
  std::string_view target_prefix;
  std::optional<Level> maximum;
};

std::expected<ParsedDirective, std::string> parse_directive(std::string_view directive) {
  const std::string quoted = text::quote_debug(directive);
  const std::size_t equals = directive.find('=');
  if (equals != std::string_view::npos && directive.find('=', equals + 1) != std::string_view::npos) {
    return std::unexpected("more than one \"=\" in directive " + quoted);
  }
  std::string_view target = directive;
  std::optional<int> rank = 5;  // a bare target admits every level
  if (equals == std::string_view::npos) {
    if (const std::optional<int> level = parse_level(directive))
      return ParsedDirective{"", maximum_of(*level)};
  } else {
    target = directive.substr(0, equals);
    const std::string_view level = directive.substr(equals + 1);
    if (target.empty()) return std::unexpected("empty target before \"=\" in directive " + quoted);
    rank = parse_level(level);
    if (!rank)
      return std::unexpected("invalid level " + text::quote_debug(level) + " in directive " + quoted);
  }
  if (const auto bad = first_invalid_char(target)) {
    return std::unexpected("invalid character " + text::quote_debug(*bad) + " in directive " + quoted);
  }
  return ParsedDirective{target, maximum_of(*rank)};
}

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::string_view level_column(Level level) {
  return style_of(level).column;
}

Filter Filter::default_filter() {
  Filter filter;
  filter.directives_.push_back(Directive{"", Level::Info});
  return filter;
}

Filter Filter::none() {
  return Filter{};
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  // Checked first: the white-space trimming below needs well-formed text.
  if (!text::is_valid_utf8(directives)) return std::unexpected(std::string("value is not valid UTF-8"));
  Filter filter;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view directive = text::trim_white_space(directives.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    const auto parsed = parse_directive(directive);
    if (!parsed) return std::unexpected(parsed.error());
    const auto same = std::ranges::find(filter.directives_, parsed->target_prefix, &Directive::target_prefix);
    if (same != filter.directives_.end()) {
      same->maximum = parsed->maximum;
    } else {
      filter.directives_.push_back(Directive{std::string(parsed->target_prefix), parsed->maximum});
    }
  }
  // Longest first, so the first prefix that matches is the most specific one.
  // Two different prefixes of one length never match the same target.
  std::ranges::stable_sort(filter.directives_, std::ranges::greater{},
                           [](const Directive& d) { return d.target_prefix.size(); });
  return filter;
}

bool Filter::admits(Level level, std::string_view target) const {
  for (const Directive& directive : directives_) {
    if (target.starts_with(directive.target_prefix)) return directive.maximum && level <= *directive.maximum;
  }
  return false;
}

EnvironmentSettings settings_from_environment(std::optional<std::string_view> filter_value,
                                              std::optional<std::string_view> no_color_value) {
  EnvironmentSettings settings;
  settings.ansi = !no_color_value || no_color_value->empty();
  if (!filter_value) return settings;
  if (!text::is_valid_utf8(*filter_value)) {
    settings.ignoring_line = fmt::format("Ignoring {}: value is not valid UTF-8", kFilterVariable);
    return settings;
  }
  if (text::trim_white_space(*filter_value).empty()) return settings;
  auto parsed = Filter::parse(*filter_value);
  if (parsed) {
    settings.filter = std::move(*parsed);
  } else {
    settings.filter = Filter::none();
    settings.ignoring_line =
        fmt::format("Ignoring {}={}: {}", kFilterVariable, text::quote_debug(*filter_value), parsed.error());
  }
  return settings;
}

Sink stdout_sink() {
  return [](std::string_view line) { write_whole(STDOUT_FILENO, line); };
}

bool install(Options options) {
  try {
    std::shared_ptr<const Logger> none;
    return current_logger().compare_exchange_strong(none, make_logger(std::move(options)));
  } catch (...) {
    return false;
  }
}

bool install_from_environment() {
  try {
    EnvironmentSettings settings =
        settings_from_environment(environment_value(kFilterVariable), environment_value("NO_COLOR"));
    if (settings.ignoring_line) write_whole(STDERR_FILENO, *settings.ignoring_line + "\n");
    return install(Options{std::move(settings.filter), settings.ansi, stdout_sink(), nullptr});
  } catch (...) {
    return false;
  }
}

ScopedLoggerForTesting::ScopedLoggerForTesting(Options options)
    : previous_(current_logger().exchange(make_logger(std::move(options)))) {}

ScopedLoggerForTesting::~ScopedLoggerForTesting() {
  current_logger().store(std::move(previous_));
}

bool enabled(Level level, std::string_view target) {
  const std::shared_ptr<const Logger> logger = current_logger().load();
  return logger && logger->filter.admits(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const std::shared_ptr<const Logger> logger = current_logger().load();
  if (!logger || !logger->filter.admits(level, target)) return;
  try {
    logger->sink(render(*logger, level, target, message));
  } catch (...) {
    // A sink or clock that fails loses this event; logging never fails its caller.
  }
}

}  // namespace zyr::log
