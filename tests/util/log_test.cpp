/*
 * Tests a logger that turns each event into one line (time stamp, level column, target, message)
 * and hands that line to a sink. The tests cover colouring, the escaping of control characters and
 * invalid UTF-8, filtering by directives read from ZYR_LOG, the NO_COLOR rule, and the rules for
 * installation. Most tests install a logger only for the lifetime of a ScopedLoggerForTesting.
 * That logger uses a fake clock fixed at one instant and collects its lines through CapturedLines.
 * settings_from_environment turns the ZYR_LOG and NO_COLOR values into a filter, a colour flag and
 * an optional line reporting a refused value. Tests that install a process-wide logger or redirect
 * standard output run in a child process under EXPECT_EXIT.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace zyr::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::January;

// The text form of fixed_time(): microsecond precision in UTC, so 250us after noon prints as
// "12:00:00.000250Z". It is 27 characters long, the same length as the shape that
// matches_with_any_time checks.
constexpr std::string_view kTime = "2026-01-31T12:00:00.000250Z";

time::UtcTime fixed_time() {
  // Midnight on 31 January 2026, plus 12h and 250us, gives exactly the instant kTime spells out,
  // so the two must change together.
  return time::UtcTime{std::chrono::sys_days{std::chrono::year{2026} / January / 31}} + 12h + 250us;
}

// Collects the lines a logger hands to its sink; safe from any thread.
class CapturedLines {
 public:
  // The lambda captures `this`, so a CapturedLines must outlive every logger that holds its sink.
  // Each test declares it before the scope guard, so it is destroyed after that guard.
  Sink sink() {
    return [this](std::string_view line) {
      // The lock keeps appends from several logging threads from racing each other or a concurrent
      // call to lines().
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so callers compare a snapshot while logging may go on.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Copies the whole vector through lines() just to take its size.
  std::size_t count() const { return lines().size(); }

 private:
  // Mutable so that the const readers can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Every call makes a fresh fake clock set to fixed_time(), so every line it produces starts with
// kTime. The Options fields are given by position: filter, colour flag, sink, clock.
Options options_for(Filter filter, bool ansi, Sink sink) {
  auto clock = zyr::testing::FakeClock::make();
  clock->set_wall(fixed_time());
  return Options{std::move(filter), ansi, std::move(sink), std::move(clock)};
}

// A parse failure is recorded as a test failure naming the directives and the parser's error text.
// The test then goes on with Filter::none() in place of the missing filter.
Filter parsed(std::string_view directives) {
  auto filter = Filter::parse(directives);
  EXPECT_TRUE(filter.has_value()) << directives << ": " << (filter ? std::string() : filter.error());
  return filter.value_or(Filter::none());
}

// An empty optional of the type settings_from_environment takes, used to mean that a variable is
// not set.
std::optional<std::string_view> unset() {
  return std::nullopt;
}

// ---- line form ----

TEST(LogLine, EachLevelWithoutColours) {
  // One level with the exact line it must produce.
  struct Case {
    Level level;
    std::string expected;
  };
  // The level column is five characters wide. WARN and INFO get a leading space so that the
  // targets line up, for example " WARN" against "ERROR". The "{}" in the format becomes 3.
  const std::vector<Case> cases = {
      {Level::Error, "2026-01-31T12:00:00.000250Z ERROR zyr_agent_cli: copied 3 files\n"},
      {Level::Warn, "2026-01-31T12:00:00.000250Z  WARN zyr_agent_cli: copied 3 files\n"},
      {Level::Info, "2026-01-31T12:00:00.000250Z  INFO zyr_agent_cli: copied 3 files\n"},
      {Level::Debug, "2026-01-31T12:00:00.000250Z DEBUG zyr_agent_cli: copied 3 files\n"},
      {Level::Trace, "2026-01-31T12:00:00.000250Z TRACE zyr_agent_cli: copied 3 files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(level_column(c.level)));
    CapturedLines captured;
    // "trace" admits all five levels, so each case must write exactly one line.
    const ScopedLoggerForTesting scope(options_for(parsed("trace"), false, captured.sink()));
    event(c.level, "zyr_agent_cli", "copied {} files", 3);
    EXPECT_EQ(captured.lines(), std::vector<std::string>{c.expected});
  }
}

// With colours on, the time and the target (including its ": ") are wrapped in dim (ESC[2m) and
// reset (ESC[0m). INFO is green (32) and ERROR is red (31). The message itself is left uncoloured.
TEST(LogLine, ColoursTheTimeLevelAndTarget) {
  CapturedLines captured;
  const ScopedLoggerForTesting scope(options_for(Filter::default_filter(), true, captured.sink()));
  info("zyr_agent::ws_client", "WS client: connected to {}", "wss://host/api/ws/agent");
  error("zyr_agent_cli", "failed");
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{
                "\x1b[2m2026-01-31T12:00:00.000250Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mzyr_agent::ws_client: "
                "\x1b[0m"
                "WS client: connected to wss://host/api/ws/agent\n",
                "\x1b[2m2026-01-31T12:00:00.000250Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mzyr_agent_cli: \x1b[0m"
                "failed\n",
            }));
}

// Unlike info and the other formatting calls, write does no formatting, so "%" and braces reach
// the line literally.
TEST(LogLine, WriteTakesTheMessageAsItIs) {
  CapturedLines captured;
  const ScopedLoggerForTesting scope(options_for(Filter::default_filter(), false, captured.sink()));
  write(Level::Warn, "zyr_agent_cli", "100% {not a format}");
  EXPECT_EQ(captured.lines(),
            std::vector<std::string>{std::string(kTime) + "  WARN zyr_agent_cli: 100% {not a format}\n"});
}

// Each case puts a hostile or unusual string into a formatted argument and checks the exact text
// that replaces it in the line.
TEST(LogLine, ControlCharactersAreEscapedSoThatEachEventIsOneLine) {
  struct Case {
    const char* name;
    std::string text;     // placed in the message
    std::string written;  // what the line carries for it
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"forged line", "e1\n2026-01-01T00:00:00.000000Z  INFO zyr_agent_cli: forged",
       R"(e1\n2026-01-01T00:00:00.000000Z  INFO zyr_agent_cli: forged)"},
      {"header injection", "cr\r\nX-Injected: 1", R"(cr\r\nX-Injected: 1)"},
      {"terminal escape", "\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"NUL, vertical tab, form feed, DEL", "a\0b\v\f\x7f"s, R"(a\0b\u{b}\u{c}\u{7f})"},
      {"C1 next line and CSI",
       "a\xC2\x85"
       "b\xC2\x9B"
       "1m",
       R"(a\u{85}b\u{9b}1m)"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"(a\u{2028}b\u{2029})"},
      {"invalid UTF-8 bytes",
       "a\xFF\xE0\x80z \x9B"
       "1m \xE2\x82",
       R"(a\xff\xe0\x80z \x9b1m \xe2\x82)"},
      {"backslashes doubled", R"(C:\dir \n \\host\ \u{1b})", R"(C:\\dir \\n \\\\host\\ \\u{1b})"},
      {"a line break and a backslash before n print apart", "a\nb a\\nb", R"(a\nb a\\nb)"},
      {"text kept", "\xC3\xA9t\xC3\xA9 \xD0\x96 \xF0\x9F\x98\x80 e\xCC\x81 \xC2\xA0 \xE2\x80\x8D \"q\" 'q' ~",
       "\xC3\xA9t\xC3\xA9 \xD0\x96 \xF0\x9F\x98\x80 e\xCC\x81 \xC2\xA0 \xE2\x80\x8D \"q\" 'q' ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLines captured;
    const ScopedLoggerForTesting scope(options_for(Filter::default_filter(), false, captured.sink()));
    // Only the argument text is escaped; the literal parts of "job {} failed" stay as they are.
    warn("zyr_agent_cli", "job {} failed", c.text);
    EXPECT_EQ(captured.lines(), std::vector<std::string>{std::string(kTime) + "  WARN zyr_agent_cli: job " +
                                                         c.written + " failed\n"});
  }
}

TEST(LogLine, EscapedTextKeepsTheLinesOwnColours) {
  CapturedLines captured;
  const ScopedLoggerForTesting scope(options_for(Filter::default_filter(), true, captured.sink()));
  write(Level::Error, "zyr_agent_cli", "body: \x1b[31mred\r\n");
  EXPECT_EQ(captured.lines(),
            std::vector<std::string>{"\x1b[2m2026-01-31T12:00:00.000250Z\x1b[0m \x1b[31mERROR\x1b[0m "
                                     "\x1b[2mzyr_agent_cli: \x1b[0mbody: \\u{1b}[31mred\\r\\n\n"});
}

// The sink throws on every line. The exception must stay inside the logger rather than propagate
// out of info.
TEST(LogLine, AFailingSinkDoesNotReachTheCaller) {
  const ScopedLoggerForTesting scope(options_for(Filter::default_filter(), false,
                                                 [](std::string_view) { throw std::runtime_error("full"); }));
  EXPECT_NO_THROW(info("zyr_agent_cli", "lost"));
}

// ---- filter ----

struct Probe {
  // One event to send, and whether the filter must let it through.
  Level level;
  std::string_view target;
  bool written;
};

// A ZYR_LOG value, or unset(), together with the probes to run against the filter it yields.
struct FilterCase {
  std::string_view name;
  std::optional<std::string_view> value;
  std::vector<Probe> probes;
};

TEST(LogFilter, WritesWhatTheMostSpecificDirectiveAdmits) {
  // Matching is a plain string prefix, not a "::" segment match: "zyr_agent" is a prefix of
  // "zyr_agent_cli", so that target gets trace. In "zyr_agent=trace,zyr_agent::db=warn,error",
  // "zyr_agent::db::migrations" takes the longer "zyr_agent::db" prefix and admits Warn, while
  // "other" matches no prefix and falls to the bare "error". With only targeted directives, as in
  // "zyr_agent_cli=debug", other targets get nothing. Numbers run from 0 (off) to 5 (trace). Of
  // two equal prefixes the later holds. A value made only of empty directives admits nothing.
  const std::vector<FilterCase> cases = {
      {"unset",
       unset(),
       {{Level::Info, "zyr_agent_cli", true},
        {Level::Warn, "zyr_agent::db", true},
        {Level::Error, "", true},
        {Level::Debug, "zyr_agent_cli", false},
        {Level::Trace, "zyr_agent::ws_client", false}}},
      {"empty counts as unset",
       "",
       {{Level::Info, "zyr_agent_cli", true}, {Level::Debug, "zyr_agent_cli", false}}},
      {"blank counts as unset",
       " \t ",
       {{Level::Info, "zyr_agent_cli", true}, {Level::Debug, "zyr_agent_cli", false}}},
      {"error",
       "error",
       {{Level::Error, "zyr_agent_cli", true},
        {Level::Warn, "zyr_agent_cli", false},
        {Level::Info, "x", false}}},
      {"command layer at debug",
       "zyr_agent_cli=debug",
       {{Level::Debug, "zyr_agent_cli", true},
        {Level::Info, "zyr_agent_cli", true},
        {Level::Trace, "zyr_agent_cli", false},
        {Level::Error, "zyr_agent::ws_client", false},
        {Level::Error, "zyr_agent::dashboard::client", false}}},
      {"longest prefix wins",
       "zyr_agent=trace,zyr_agent::db=warn,error",
       {{Level::Trace, "zyr_agent_cli", true},
        {Level::Trace, "zyr_agent::ws_client", true},
        {Level::Info, "zyr_agent::db", false},
        {Level::Warn, "zyr_agent::db::migrations", true},
        {Level::Warn, "other", false},
        {Level::Error, "other", true}}},
      {"longest prefix wins whatever the order",
       "zyr_agent::db=warn,error,zyr_agent=trace",
       {{Level::Trace, "zyr_agent_cli", true},
        {Level::Info, "zyr_agent::db", false},
        {Level::Warn, "other", false}}},
      {"off", "off", {{Level::Error, "zyr_agent_cli", false}, {Level::Error, "", false}}},
      {"one target off",
       "info,zyr_agent::db=off",
       {{Level::Info, "zyr_agent_cli", true},
        {Level::Debug, "zyr_agent_cli", false},
        {Level::Error, "zyr_agent::db", false},
        {Level::Error, "zyr_agent::dashboard::client", true}}},
      {"bare target admits every level of it only",
       "zyr_agent::ws_client",
       {{Level::Trace, "zyr_agent::ws_client", true},
        {Level::Error, "zyr_agent::ws_client", true},
        {Level::Error, "zyr_agent_cli", false}}},
      {"numeric levels",
       "1,zyr_agent_cli=4",
       {{Level::Error, "x", true},
        {Level::Warn, "x", false},
        {Level::Debug, "zyr_agent_cli", true},
        {Level::Trace, "zyr_agent_cli", false}}},
      {"numeric off", "0", {{Level::Error, "zyr_agent_cli", false}}},
      {"numeric trace", "5", {{Level::Trace, "zyr_agent_cli", true}}},
      {"upper-case names",
       "WARN,zyr_agent_cli=Debug",
       {{Level::Warn, "x", true}, {Level::Info, "x", false}, {Level::Debug, "zyr_agent_cli", true}}},
      {"white space and empty directives",
       " debug , ,zyr_agent::db=error ",
       {{Level::Debug, "x", true}, {Level::Trace, "x", false}, {Level::Warn, "zyr_agent::db", false}}},
      {"the later of two equal prefixes holds",
       "zyr_agent_cli=error,zyr_agent_cli=trace",
       {{Level::Trace, "zyr_agent_cli", true}}},
      {"only empty directives name nothing", ",", {{Level::Error, "zyr_agent_cli", false}}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is NO_COLOR. An accepted value must never produce an ignoring line.
    const EnvironmentSettings settings = settings_from_environment(c.value, unset());
    EXPECT_EQ(settings.ignoring_line, std::nullopt);
    CapturedLines captured;
    const ScopedLoggerForTesting scope(options_for(settings.filter, false, captured.sink()));
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(fmt::format("{} {}", level_column(probe.level), probe.target));
      // Counting lines before and after each event checks that enabled() and the actual write path
      // agree on every probe.
      const std::size_t before = captured.count();
      EXPECT_EQ(enabled(probe.level, probe.target), probe.written);
      event(probe.level, probe.target, "probe");
      EXPECT_EQ(captured.count() - before, probe.written ? 1U : 0U);
    }
  }
}

TEST(LogFilter, RefusedValuesAreReportedAndWriteNothing) {
  struct Case {
    std::string_view value;
    std::string_view ignoring_line;
  };
  // Each report quotes the whole value and the offending directive, and names the first problem
  // found. Quotes inside the value are shown backslash-escaped.
  const std::vector<Case> cases = {
      {"x=loud", R"(Ignoring ZYR_LOG="x=loud": invalid level "loud" in directive "x=loud")"},
      {"zyr_agent_cli=",
       R"(Ignoring ZYR_LOG="zyr_agent_cli=": invalid level "" in directive "zyr_agent_cli=")"},
      {"info,=debug", R"(Ignoring ZYR_LOG="info,=debug": empty target before "=" in directive "=debug")"},
      {"zyr[agent]=info",
       R"(Ignoring ZYR_LOG="zyr[agent]=info": invalid character "[" in directive "zyr[agent]=info")"},
      {"zyr agent", R"(Ignoring ZYR_LOG="zyr agent": invalid character " " in directive "zyr agent")"},
      {"{zyr}", R"(Ignoring ZYR_LOG="{zyr}": invalid character "{" in directive "{zyr}")"},
      {"zyr\xc3\xa9=info",
       "Ignoring ZYR_LOG=\"zyr\xc3\xa9=info\": invalid character \"\xc3\xa9\" in directive "
       "\"zyr\xc3\xa9=info\""},
      {"a=b=c", R"(Ignoring ZYR_LOG="a=b=c": more than one "=" in directive "a=b=c")"},
      {R"(x="debug")",
       R"(Ignoring ZYR_LOG="x=\"debug\"": invalid level "\"debug\"" in directive "x=\"debug\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const EnvironmentSettings settings = settings_from_environment(c.value, unset());
    EXPECT_EQ(settings.ignoring_line, std::optional<std::string>(c.ignoring_line));
    CapturedLines captured;
    const ScopedLoggerForTesting scope(options_for(settings.filter, false, captured.sink()));
    // The empty target is included: a refused value must leave a filter that admits nothing for
    // any target.
    for (const std::string_view target : {"zyr_agent_cli", "x", "zyr_agent::db", ""}) {
      EXPECT_FALSE(enabled(Level::Error, target)) << target;
      error(target, "refused");
    }
    EXPECT_EQ(captured.count(), 0U);
  }
}

// Invalid UTF-8 is handled differently from a refused directive. The default filter (Info and
// above) stays in force, and the report does not echo the bytes.
TEST(LogFilter, ValueThatIsNotUtf8KeepsTheDefault) {
  for (const std::string_view value :
       {std::string_view("\xff\xfe"), std::string_view("zyr_agent_cli=\xc3")}) {
    SCOPED_TRACE(text::quote_debug(value));
    const EnvironmentSettings settings = settings_from_environment(value, unset());
    EXPECT_EQ(settings.ignoring_line,
              std::optional<std::string>("Ignoring ZYR_LOG: value is not valid UTF-8"));
    EXPECT_TRUE(settings.filter.admits(Level::Info, "zyr_agent_cli"));
    EXPECT_FALSE(settings.filter.admits(Level::Debug, "zyr_agent_cli"));
  }
}

TEST(LogFilter, NoColorTurnsColoursOffWhenNotEmpty) {
  struct Case {
    std::optional<std::string_view> no_color;
    bool ansi;
  };
  // Any non-empty NO_COLOR turns colours off, even "0". An empty or unset NO_COLOR leaves them on.
  const std::vector<Case> cases = {{unset(), true}, {"", true}, {"1", false}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color.value_or("(unset)"));
    EXPECT_EQ(settings_from_environment(unset(), c.no_color).ansi, c.ansi);
  }
}

// ---- installation ----

TEST(LogInstall, NothingIsWrittenWithoutALogger) {
  // No logger has been installed in this process yet, because every process-wide install happens
  // in a child process.
  EXPECT_FALSE(enabled(Level::Error, "zyr_agent_cli"));
  CapturedLines captured;
  {
    const ScopedLoggerForTesting scope(options_for(Filter::default_filter(), false, captured.sink()));
    error("zyr_agent_cli", "while installed");
  }
  EXPECT_FALSE(enabled(Level::Error, "zyr_agent_cli"));
  error("zyr_agent_cli", "after the scope");
  write(Level::Error, "zyr_agent_cli", "after the scope");
  // Only the line written while the scope lived reaches the sink, whether it was sent through
  // error or through write.
  EXPECT_EQ(captured.count(), 1U);
}

// Scopes nest. Destroying the inner one brings back the outer logger together with its own Info
// filter, so the later debug event is dropped.
TEST(LogInstall, ScopesRestoreTheLoggerBeforeThem) {
  CapturedLines outer;
  CapturedLines inner;
  const ScopedLoggerForTesting outer_scope(options_for(Filter::default_filter(), false, outer.sink()));
  {
    const ScopedLoggerForTesting inner_scope(options_for(parsed("debug"), false, inner.sink()));
    debug("zyr_agent_cli", "inner");
  }
  debug("zyr_agent_cli", "dropped by the outer filter");
  info("zyr_agent_cli", "outer");
  EXPECT_EQ(inner.lines(), std::vector<std::string>{std::string(kTime) + " DEBUG zyr_agent_cli: inner\n"});
  EXPECT_EQ(outer.lines(), std::vector<std::string>{std::string(kTime) + "  INFO zyr_agent_cli: outer\n"});
}

TEST(LogInstall, RefusedWhileALoggerIsInPlace) {
  CapturedLines scoped;
  CapturedLines refused;
  const ScopedLoggerForTesting scope(options_for(Filter::default_filter(), false, scoped.sink()));
  // install must refuse while a scoped logger is in place, and must leave that logger receiving
  // events.
  EXPECT_FALSE(install(options_for(Filter::default_filter(), false, refused.sink())));
  info("zyr_agent_cli", "still scoped");
  EXPECT_EQ(scoped.count(), 1U);
  EXPECT_EQ(refused.count(), 0U);
}

// The tests below install a process-wide logger or replace standard output, so
// each runs in a child process; the child's exit status is the verdict and its
// standard error carries the reason of a failure.

[[noreturn]] void finish(bool ok, const std::string& why) {
  // The reason goes to standard error through a raw write, and only on failure. EXPECT_EXIT's "^$"
  // demands empty standard error on success.
  if (!ok) {
    const std::string report = why + "\n";
    (void)!::write(STDERR_FILENO, report.data(), report.size());
  }
  // _Exit skips destructors, atexit handlers and stdio flushing, so nothing installed in the child
  // can change the exit code or add output.
  std::_Exit(ok ? 0 : 1);
}

void redirect_stdout_to(const std::filesystem::path& path) {
  // Truncates any earlier contents. After dup2, descriptor 1 holds its own reference to the file,
  // so closing fd leaves standard output pointing at the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) finish(false, "cannot redirect standard output");
  ::close(fd);
}

// Whether `text` is `before`, a log time stamp of any instant, then `after`.
bool matches_with_any_time(std::string_view text, std::string_view before, std::string_view after) {
  // In the shape, 'd' stands for any digit and every other character must match exactly. For
  // example, before "X" and after " rest" match "X2026-01-31T12:00:00.000250Z rest".
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (!text.starts_with(before)) return false;
  text.remove_prefix(before.size());
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return text.substr(kShape.size()) == after;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes, so the escape sequences and any missing newline are seen
  // exactly.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In the child, logging before any install must leave the redirected standard output empty.
TEST(LogDeathTest, NothingReachesStandardOutputBeforeInstallation) {
  const testing::TempDir dir;
  EXPECT_EXIT(
      {
        redirect_stdout_to(dir / "out");
        error("zyr_agent_cli", "too early");
        write(Level::Error, "zyr_agent_cli", "too early");
        const std::string out = contents(dir / "out");
        finish(out.empty(), "written: " + out);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// The first install succeeds and the second is refused. The one event then goes only to the first
// sink.
TEST(LogDeathTest, InstallsOnce) {
  EXPECT_EXIT(
      {
        CapturedLines first;
        CapturedLines second;
        const bool installed = install(options_for(Filter::default_filter(), false, first.sink()));
        const bool again = install(options_for(Filter::default_filter(), false, second.sink()));
        info("zyr_agent_cli", "hello");
        finish(installed && !again && first.count() == 1 && second.count() == 0,
               fmt::format("install {} {}, lines {} {}", installed, again, first.count(), second.count()));
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A refused ZYR_LOG does not stop installation: install_from_environment returns true and writes
// the ignoring line, with its newline, to standard error. The filter it installs then writes
// nothing to standard output.
TEST(LogDeathTest, InstallFromEnvironmentReportsARefusedValue) {
  const testing::TempDir dir;
  EXPECT_EXIT(
      {
        ::setenv("ZYR_LOG", "a=b=c", 1);
        ::unsetenv("NO_COLOR");
        redirect_stdout_to(dir / "out");
        const bool installed = install_from_environment();
        error("zyr_agent_cli", "suppressed");
        const std::string out = contents(dir / "out");
        finish(installed && out.empty(), fmt::format("installed {}, written: {}", installed, out));
      },
      ::testing::ExitedWithCode(0), R"(^Ignoring ZYR_LOG="a=b=c": more than one "=" in directive "a=b=c"
$)");
}

// The child admits only zyr_agent_cli at debug. So the trace event and the info event for
// zyr_agent::db are dropped, and exactly one line must remain.
TEST(LogDeathTest, InstallFromEnvironmentWritesToStandardOutput) {
  struct Case {
    const char* no_color;  // null: unset
    std::string_view before_time;
    std::string_view after_time;
  };
  // The message's own line break and escape are written escaped.
  constexpr std::string_view kColoured =
      "\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[2mzyr_agent_cli: \x1b[0mhello 7\\r\\n\\u{1b}[2J\n";
  // With NO_COLOR "1" the line is plain. With NO_COLOR empty or unset, the time stamp is preceded
  // by the dim code, and the rest matches kColoured.
  const std::vector<Case> cases = {
      {"1", "", " DEBUG zyr_agent_cli: hello 7\\r\\n\\u{1b}[2J\n"},
      {"", "\x1b[2m", kColoured},
      {nullptr, "\x1b[2m", kColoured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color == nullptr ? "NO_COLOR unset" : c.no_color);
    const testing::TempDir dir;
    EXPECT_EXIT(
        {
          ::setenv("ZYR_LOG", "zyr_agent_cli=debug", 1);
          if (c.no_color == nullptr) {
            ::unsetenv("NO_COLOR");
          } else {
            ::setenv("NO_COLOR", c.no_color, 1);
          }
          redirect_stdout_to(dir / "out");
          const bool installed = install_from_environment();
          debug("zyr_agent_cli", "hello {}", "7\r\n\x1b[2J");
          trace("zyr_agent_cli", "not admitted");
          info("zyr_agent::db", "another target");
          const std::string out = contents(dir / "out");
          finish(installed && matches_with_any_time(out, c.before_time, c.after_time),
                 fmt::format("installed {}, written: {}", installed, text::quote_debug(out)));
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

// Lines far longer than a pipe's buffer are split by the kernel into several
// writes; they must still arrive whole, one after another.
[[noreturn]] void log_concurrently_through_a_pipe() {
  // Each thread fills its payload with its own letter, so a line spliced from two threads matches
  // no expected line.
  constexpr int kThreads = 6;
  constexpr int kLinesPerThread = 25;
  constexpr std::size_t kPayload = 70000;
  int pipe_fds[2];
  // Once dup2 has made standard output the only other write end, closing the original lets the
  // final close of descriptor 1 give the reader end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0 || ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) finish(false, "no pipe");
  ::close(pipe_fds[1]);
  std::string received;
  // The reader drains the pipe while the writers run; without it, writers would block as soon as
  // the pipe filled.
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  });
  // stdout_sink is the real sink under test. options_for still fixes the clock, so every line
  // starts with kTime.
  if (!install(options_for(Filter::default_filter(), false, stdout_sink()))) finish(false, "not installed");
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      // The expected lines are built without the trailing newline, because getline strips it.
      expected.push_back(fmt::format("{}  INFO zyr_agent::t{}: line {} {}", kTime, t, i,
                                     std::string(kPayload, static_cast<char>('a' + t))));
    }
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string payload(kPayload, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i)
        info(fmt::format("zyr_agent::t{}", t), "line {} {}", i, payload);
    });
  }
  // All writers must finish before descriptor 1 is closed, or later lines would be lost.
  for (std::thread& writer : writers) writer.join();
  ::close(STDOUT_FILENO);  // the reader's end of file
  reader.join();

  std::vector<std::string> lines;
  std::istringstream stream(received);
  // Threads interleave in any order, so both lists are sorted and compared as multisets. Equality
  // means each line arrived whole, exactly once.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::ranges::sort(lines);
  std::ranges::sort(expected);
  // The check on the final byte catches a last line with no newline, which getline would otherwise
  // accept.
  finish(
      !received.empty() && received.back() == '\n' && lines == expected,
      fmt::format("{} bytes in {} lines, {} whole lines expected, {} of them intact", received.size(),
                  lines.size(), expected.size(), std::ranges::count_if(lines, [&](const std::string& line) {
                    // Counts the received lines that are exact expected lines. binary_search
                    // relies on expected having been sorted just above.
                    return std::ranges::binary_search(expected, line);
                  })));
}

TEST(LogDeathTest, ConcurrentEventsReachStandardOutputAsWholeLines) {
  EXPECT_EXIT(log_concurrently_through_a_pipe(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace zyr::log
