/*
 * Checks the exclusion glob dialect and the rule list built on it. GlobPattern::compile turns a
 * pattern into a matcher, or into a GlobError holding a character position and a message. matches
 * then tests a whole text. parse_exclusion_patterns trims each entry, drops blanks and comments,
 * reads a leading ! as negation, and logs and skips entries that do not compile. is_excluded lets
 * the last matching rule decide and adds each exclusion to excluded_count.
 */
#include "core/exclusions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.hpp"

namespace zyr::core {
namespace {

// These are the three messages compile can give, shared by the error cases below.
constexpr std::string_view kUnclosed = "invalid range pattern";
constexpr std::string_view kStars = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kGlued = "recursive wildcards must form a single path component";

using zyr::testing::CapturedLog;

TEST(GlobPattern, MatchesTheWholeTextInTheDialect) {
  struct Case {
    std::string pattern, text;
    bool matches;
  };
  // Matching is case-sensitive and anchored at both ends. ? and * treat / and a leading dot like
  // any other character, and a multi-byte UTF-8 character counts as one. In a set, ] right after [
  // or [! is literal, - at either end is literal, a reversed range matches nothing, and ^ does not
  // negate. A set matches exactly one character. Backslash, braces and POSIX classes carry no
  // special meaning.
  const std::vector<Case> cases = {
      // Literals, case, whole text.
      {"x.log", "x.log", true},
      {"x.log", "/var/x.log", false},
      {"x.log", "x.log.1", false},
      {"*.LOG", "/a/x.log", false},
      {"*.log", "/a/x.LOG", false},
      {"", "", true},
      {"", "a", false},
      // ? is one character, "/" and multi-byte ones included.
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      // * crosses "/"; leading dots need no literal match.
      {"*", "", true},
      {"*", "a/b/c", true},
      {"*.log", "/var/app/x.log", true},
      {"*.log", "x.log", true},
      {"/data/*", "/data/.hidden", true},
      {"?hidden", ".hidden", true},
      {"a*b*c", "a/b/c", true},
      {"a*b*c", "acb", false},
      // Sets.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[/]", "/", true},
      {"[!/]", "/", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[--0]", "/", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[^a]", "^", true},
      {"[^a]", "b", false},
      {"[z-a]", "m", false},
      {"[\xC3\xA0-\xC3\xAA]", "\xC3\xA9", true},
      {"[ab]", "ab", false},
      // Metacharacters alone in a set are literal; no escapes, braces or classes.
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[?]", "?", true},
      {"[[]", "[", true},
      {"\\*", "\\abc", true},
      {"\\*", "*", false},
      {"{a,b}", "{a,b}", true},
      {"{a,b}", "a", false},
      {"[[:digit:]]", "1", false},
      // ** as whole components.
      {"**", "", true},
      {"**", "a/b", true},
      {"**/x.log", "x.log", true},
      {"**/x.log", "/x.log", true},
      {"**/x.log", "a/b/x.log", true},
      {"**/x.log", "ax.log", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "ab", false},
      {"a/**", "a/", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"/data/**/*.tmp", "/data/y.tmp", true},
      {"/data/**/*.tmp", "/data/x/z/y.tmp", true},
      {"**/", "a/", true},
      {"**/", "a", false},
      {"**/**", "anything/at/all", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern + " text " + c.text);
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().display();
    EXPECT_EQ(pattern->matches(c.text), c.matches);
  }
}

TEST(GlobPattern, RefusesMalformedPatterns) {
  struct Case {
    std::string pattern;
    GlobError error;
  };
  // Positions count characters from zero. They point at the opening bracket of an unclosed set, or
  // at the first star of a bad run. [] and [!] are unclosed because a ] right after them is
  // literal. Three or more stars fail, and so does ** joined to anything else, even a set.
  const std::vector<Case> cases = {
      {"[abc", {0, kUnclosed}},    {"a[", {1, kUnclosed}},
      {"[!", {0, kUnclosed}},      {"[]", {0, kUnclosed}},
      {"[!]", {0, kUnclosed}},     {"a/[b/**", {2, kUnclosed}},
      {"***", {0, kStars}},        {"a/***/b", {2, kStars}},
      {"a****", {1, kStars}},      {"a**", {1, kGlued}},
      {"**a", {0, kGlued}},        {"a/**b", {2, kGlued}},
      {"x**/y", {1, kGlued}},      {"[a]**", {3, kGlued}},
      {"\xC3\xA9**", {1, kGlued}},  // positions count characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(pattern.has_value());
    EXPECT_EQ(pattern.error(), c.error);
  }
  // display prefixes the position, and this wording is what the warning lines below end with.
  EXPECT_EQ((GlobError{4, kUnclosed}).display(),
            "Pattern syntax error near position 4: invalid range pattern");
}

TEST(GlobPattern, ManyStarsDoNotBacktrack) {
  std::string pattern;
  // Thirty *a groups match only a text ending in a that holds at least 30 a's. So 200 a's match,
  // while 200 a's then b, and 29 a's, do not. Trying each way to split 200 a's among 30 stars
  // would not finish, so this test passes only without backtracking.
  for (int i = 0; i < 30; ++i) pattern += "*a";
  const auto compiled = GlobPattern::compile(pattern);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_TRUE(compiled->matches(std::string(200, 'a')));
  // Appended, not built with +: g++ 12 at -O1 reports a false -Warray-bounds
  // on std::string's operator+ (one of those GCC tracks in meta-bug 56456).
  std::string almost(200, 'a');
  almost += 'b';
  EXPECT_FALSE(compiled->matches(almost));
  EXPECT_FALSE(compiled->matches(std::string(29, 'a')));
}

TEST(ParseExclusionPatterns, SkipsBlankEntriesAndCommentsSilently) {
  const CapturedLog log("info");
  // Entries are trimmed of Unicode white space, the ideographic space included. What is then
  // empty, starts with #, or is a lone ! or ! followed by # is skipped without a log line. An
  // empty matcher excludes nothing, not even the empty path.
  ExclusionMatcher matcher = parse_exclusion_patterns(
      {"", "   ", "\t\n", "# comment", "   # spaced comment", "\xE3\x80\x80", "!", "!#not a rule", "  !  "});
  EXPECT_TRUE(matcher.rules.empty());
  EXPECT_FALSE(is_excluded(matcher, "/anything"));
  EXPECT_FALSE(is_excluded(matcher, ""));
  EXPECT_EQ(matcher.excluded_count, 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(parse_exclusion_patterns({}).rules.empty());
}

TEST(ParseExclusionPatterns, TrimsEntriesAndReadsNegation) {
  // Trimming happens before ! is read, so white space after ! stays in the pattern, and only the
  // first ! means negation.
  const ExclusionMatcher matcher =
      parse_exclusion_patterns({"  *.tmp  ", "\xC2\xA0!keep.tmp\t", "! spaced", "!!double"});
  ASSERT_EQ(matcher.rules.size(), 4u);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"*.tmp", false}, {"keep.tmp", true}, {" spaced", true}, {"!double", true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(matcher.rules[i].pattern.text(), expected[i].first);
    EXPECT_EQ(matcher.rules[i].negated, expected[i].second);
  }
}

TEST(ParseExclusionPatterns, LogsAndSkipsPatternsThatDoNotCompile) {
  const CapturedLog log("info");
  // Only *.tmp compiles. Each warning quotes the entry as given, untrimmed, then the pattern
  // actually compiled, trimmed and without its !. The position counts within that compiled
  // pattern.
  ExclusionMatcher matcher = parse_exclusion_patterns({"  [abc", "*.tmp", "!***", "a/b**", "![x"});
  ASSERT_EQ(matcher.rules.size(), 1u);
  EXPECT_TRUE(is_excluded(matcher, "/x/y.tmp"));
  const std::vector<std::string> expected = {
      "WARN zyr_agent::core::exclusions: Invalid exclusion pattern '  [abc': Invalid glob pattern '[abc': "
      "Pattern syntax error near position 0: invalid range pattern",
      "WARN zyr_agent::core::exclusions: Invalid exclusion pattern '!***': Invalid glob pattern '***': "
      "Pattern syntax error near position 0: wildcards are either regular `*` or recursive `**`",
      "WARN zyr_agent::core::exclusions: Invalid exclusion pattern 'a/b**': Invalid glob pattern 'a/b**': "
      "Pattern syntax error near position 3: recursive wildcards must form a single path component",
      "WARN zyr_agent::core::exclusions: Invalid exclusion pattern '![x': Invalid glob pattern '[x': "
      "Pattern syntax error near position 0: invalid range pattern",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST(IsExcluded, TheLastMatchingRuleDecides) {
  struct Case {
    std::vector<std::string> entries;
    std::string path;
    bool excluded;
  };
  // A later match overrides an earlier one: a negated match keeps the path, a plain match excludes
  // it again, and a path no rule matches is kept. Patterns match the full path, so a.tmp alone
  // does not match /var/spool/a.tmp.
  const std::vector<Case> cases = {
      {{"*.tmp"}, "/var/spool/a.tmp", true},
      {{"*.tmp"}, "/var/spool/a.txt", false},
      {{"a.tmp"}, "/var/spool/a.tmp", false},
      {{"*.TMP"}, "/var/spool/a.tmp", false},
      {{"*", "!/keep/this"}, "/keep/this", false},
      {{"*", "!/keep/this"}, "/other", true},
      {{"!/keep/this", "*"}, "/keep/this", true},
      {{"!/keep/this", "*"}, "/other", true},
      {{"!*"}, "/anything", false},
      {{"*", "! x"}, " x", false},
      {{"*", "! x"}, "x", true},
      {{"*.log", "!keep-*", "keep-bad.log"}, "keep-bad.log", true},
      {{"x?.log"}, "x\xff.log", true},  // an ill-formed byte reads as one U+FFFD
      {{"x\xEF\xBF\xBD.log"}, "x\xff.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExclusionMatcher matcher = parse_exclusion_patterns(c.entries);
    EXPECT_EQ(is_excluded(matcher, c.path), c.excluded);
  }
}

TEST(IsExcluded, CountsOnlyTrueAnswers) {
  // excluded_count grows by one for each call that returns true and is untouched by false answers,
  // which is why is_excluded takes the matcher as mutable.
  ExclusionMatcher matcher = parse_exclusion_patterns({"*.tmp"});
  EXPECT_EQ(matcher.excluded_count, 0u);
  EXPECT_TRUE(is_excluded(matcher, "a.tmp"));
  EXPECT_FALSE(is_excluded(matcher, "a.txt"));
  EXPECT_TRUE(is_excluded(matcher, "b.tmp"));
  EXPECT_FALSE(is_excluded(matcher, "c.txt"));
  EXPECT_EQ(matcher.excluded_count, 2u);
}

}  // namespace
}  // namespace zyr::core
