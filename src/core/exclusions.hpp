#pragma once
// Exclusion patterns of a job: an ordered list of glob rules, some negated,
// matched against the whole text of a path. The last rule that matches decides;
// a path no rule matches is not excluded. Text only: nothing here touches the
// file system.
//
// Glob dialect (characters are Unicode code points; case-sensitive):
//   ?        any one character, "/" included
//   *        any run of characters, empty included, "/" included
//   **       any run of whole path components, none included. Valid only as a
//            whole component: at the start or after "/", and at the end or
//            before "/" (that "/" belongs to the **). "**/" matches the empty
//            text or any text ending in "/"; a final ** matches all that remains.
//   [set]    one character among the members; "a-z" is a range by code point (a
//            reversed range holds nothing); "-" first or last is literal; "]"
//            right after "[" or "[!" is a member
//   [!set]   one character not among the members
//   other    itself. There is no escape character ("\" is ordinary), no braces,
//            no named classes; a leading "." needs no literal match.
// A pattern matches only when it covers the whole text. Matching takes
// O(pattern length x text length) time whatever the pattern.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::core {

// Why a pattern does not compile; `position` is the 0-based character index of
// the construct at fault (the "[" of an unclosed set, the first "*" of a run).
struct GlobError {
  std::size_t position = 0;
  // "invalid range pattern", "wildcards are either regular `*` or recursive
  // `**`" or "recursive wildcards must form a single path component".
  std::string_view reason;
  // "Pattern syntax error near position {}: {}".
  std::string display() const;
  bool operator==(const GlobError&) const = default;
};

class GlobPattern final {
 public:
  // `pattern` is UTF-8; ill-formed sequences are read as U+FFFD.
  [[nodiscard]] static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);
  // Whether the pattern covers all of `text` (UTF-8; ill-formed sequences are
  // read as U+FFFD).
  bool matches(std::string_view text) const;
  // The same for a text already decoded into code points.
  bool matches(std::u32string_view text) const;
  // The pattern text as given to compile.
  const std::string& text() const { return text_; }

 private:
  struct Range {
    char32_t first, last;  // inclusive
  };
  struct Token {
    enum class Kind : std::uint8_t {
      Literal,     // `literal`
      AnyOne,      // ?
      AnyRun,      // *
      Set,         // `ranges`, `negated`
      Components,  // "**/": empty, or any run ending in "/"
      Rest,        // final **
    };
    Kind kind = Kind::Literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  std::string text_;
  std::vector<Token> tokens_;
};

struct ExclusionRule {
  GlobPattern pattern;   // the entry trimmed, without its leading "!"
  bool negated = false;  // the entry began with "!": a match re-includes the path
};

// Built, used and dropped within one job run; `is_excluded` changes the count,
// so a matcher is not shared between threads.
struct ExclusionMatcher {
  std::vector<ExclusionRule> rules;  // in the order of the entries, skipped ones leave no gap
  std::uint64_t excluded_count = 0;  // is_excluded calls that answered true
};

// Compiles the entries in order. Each entry is trimmed of Unicode White_Space;
// an empty entry or one beginning with "#" is skipped silently; a leading "!"
// negates the rule and the rest (not trimmed again) is the pattern, skipped
// silently when empty or beginning with "#". A pattern that does not compile is
// skipped after one warning event, target zyr_agent::core::exclusions:
// "Invalid exclusion pattern '<entry as given>': Invalid glob pattern
// '<pattern>': <GlobError::display()>". Never fails.
ExclusionMatcher parse_exclusion_patterns(const std::vector<std::string>& entries);

// Whether `path` (bytes; ill-formed UTF-8 is read as U+FFFD) is excluded: the
// last rule matching its whole text decides, and no match means not excluded.
// A true answer adds 1 to `excluded_count`. Never fails.
bool is_excluded(ExclusionMatcher& matcher, std::string_view path);

}  // namespace zyr::core
