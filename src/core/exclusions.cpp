/*
 * Compiles glob text into tokens and matches the tokens against decoded code points by dynamic
 * programming. parse_exclusion_patterns trims, filters and compiles each entry into a rule,
 * logging and dropping the entries that fail to compile. is_excluded decodes the path once, runs
 * every rule over it and lets the last match decide, counting its true answers in the matcher.
 */
#include "core/exclusions.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace zyr::core {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent::core::exclusions";

// GlobError keeps its reason as a string_view, so the reasons are constants with static storage
// that outlive every error.
constexpr std::string_view kUnclosedSet = "invalid range pattern";
constexpr std::string_view kTooManyStars = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kGluedRecursive = "recursive wildcards must form a single path component";

// An entry as text we can trim: entries are normally UTF-8 already (they come
// from JSON); anything else is read lossily rather than refused.
std::string as_text(std::string_view entry) {
  if (text::is_valid_utf8(entry)) return std::string(entry);
  return text::decode_utf8_lossy(entry);
}

}  // namespace

std::string GlobError::display() const {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  // Indexes in the loop and in errors count code points, not bytes, so a multi-byte character is
  // one position.
  const std::u32string points = text::decode_code_points(pattern);
  const std::size_t n = points.size();
  GlobPattern compiled;
  compiled.text_ = std::string(pattern);
  for (std::size_t i = 0; i < n;) {
    Token token;
    const char32_t c = points[i];
    if (c == U'*') {
      std::size_t run = 1;
      while (i + run < n && points[i + run] == U'*') ++run;
      // Example: "a***b" fails here with position 1, the first star of the run.
      if (run >= 3) return std::unexpected(GlobError{i, kTooManyStars});
      if (run == 1) {
        token.kind = Token::Kind::AnyRun;
        i += 1;
      } else {
        const bool starts_component = i == 0 || points[i - 1] == U'/';
        const bool ends_pattern = i + 2 == n;
        if (!starts_component || (!ends_pattern && points[i + 2] != U'/'))
          return std::unexpected(GlobError{i, kGluedRecursive});
        // The "/" after a ** belongs to it.
        token.kind = ends_pattern ? Token::Kind::Rest : Token::Kind::Components;
        // Stepping over the "/" means the next token starts on the following component; Components
        // then accepts that "/" itself when matching.
        i += ends_pattern ? 2 : 3;
      }
    } else if (c == U'?') {
      token.kind = Token::Kind::AnyOne;
      i += 1;
    } else if (c == U'[') {
      std::size_t k = i + 1;
      if (k < n && points[k] == U'!') {
        token.negated = true;
        ++k;
      }
      const std::size_t first_member = k;
      // A "]" in first place is a member, so the search for the end starts after it.
      while (k < n && (points[k] != U']' || k == first_member)) ++k;
      // The position is that of the "[" that opened the set.
      if (k >= n) return std::unexpected(GlobError{i, kUnclosedSet});
      const std::u32string_view members(points.data() + first_member, k - first_member);
      for (std::size_t m = 0; m < members.size();) {
        // A "-" forms a range only with a member on each side. Example: "a-c-" gives the range a
        // to c, then "-" as a member of its own.
        if (m + 2 < members.size() && members[m + 1] == U'-') {
          token.ranges.push_back({members[m], members[m + 2]});
          m += 3;
        } else {
          token.ranges.push_back({members[m], members[m]});
          m += 1;
        }
      }
      token.kind = Token::Kind::Set;
      // Matching resumes just after the closing "]".
      i = k + 1;
    } else {
      token.kind = Token::Kind::Literal;
      token.literal = c;
      i += 1;
    }
    compiled.tokens_.push_back(std::move(token));
  }
  return compiled;
}

// Row-by-row dynamic programming over (tokens consumed, characters consumed):
// reach[j] says the tokens so far can cover exactly the first j characters.
// Each token costs one pass over the text, so a pattern of stars cannot make it
// backtrack exponentially.
bool GlobPattern::matches(std::string_view text) const {
  return matches(std::u32string_view(text::decode_code_points(text)));
}

bool GlobPattern::matches(std::u32string_view points) const {
  const std::size_t n = points.size();
  // Only two rows of n + 1 entries are kept and swapped after each token, so memory stays linear
  // in the text.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& token : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (token.kind) {
      case Token::Kind::Literal:
      case Token::Kind::AnyOne:
      case Token::Kind::Set:
        // A single-character token moves each reachable j to j + 1 when it accepts points[j]; j
        // stops before n because it needs a character.
        for (std::size_t j = 0; j < n; ++j) {
          if (!reach[j]) continue;
          const char32_t c = points[j];
          bool ok = true;
          if (token.kind == Token::Kind::Literal) {
            ok = c == token.literal;
          } else if (token.kind == Token::Kind::Set) {
            bool member = false;
            // A reversed range never holds c, since first <= c <= last cannot both hold.
            for (const Range& range : token.ranges) member = member || (range.first <= c && c <= range.last);
            // Comparing with negated inverts the answer for a "[!" set.
            ok = member != token.negated;
          }
          if (ok) next[j + 1] = 1;
        }
        break;
      case Token::Kind::AnyRun:
      case Token::Kind::Rest:
        // A running OR makes every position at or after the first reachable one reachable; a final
        // ** only occurs at the end, so a plain star's rule covers it.
        for (std::size_t j = 0; j <= n; ++j) {
          any = any || reach[j];
          next[j] = any;
        }
        break;
      case Token::Kind::Components:
        // Skip nothing, or a run of characters that ends with "/".
        for (std::size_t j = 0; j <= n; ++j) {
          if (j > 0) any = any || reach[j - 1];
          next[j] = reach[j] || (j > 0 && points[j - 1] == U'/' && any);
        }
        break;
    }
    reach.swap(next);
  }
  // The whole text must be covered; a pattern with no tokens matches only the empty text.
  return reach[n] != 0;
}

ExclusionMatcher parse_exclusion_patterns(const std::vector<std::string>& entries) {
  ExclusionMatcher matcher;
  for (const std::string& entry : entries) {
    const std::string entry_text = as_text(entry);
    const std::string_view trimmed = text::trim_white_space(entry_text);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const bool negated = trimmed.front() == '!';
    const std::string_view pattern_text = negated ? trimmed.substr(1) : trimmed;
    // Example: "!" alone and "!#x" are both skipped without a warning.
    if (pattern_text.empty() || pattern_text.front() == '#') continue;
    auto pattern = GlobPattern::compile(pattern_text);
    if (!pattern) {
      const std::string error =
          fmt::format("Invalid glob pattern '{}': {}", pattern_text, pattern.error().display());
      // The warning shows the entry after any lossy decoding, before trimming.
      log::warn(kLogTarget, "Invalid exclusion pattern '{}': {}", entry_text, error);
      continue;
    }
    matcher.rules.push_back(ExclusionRule{std::move(*pattern), negated});
  }
  return matcher;
}

bool is_excluded(ExclusionMatcher& matcher, std::string_view path) {
  // With no rules, no path is decoded.
  if (matcher.rules.empty()) return false;
  const std::u32string text = text::decode_code_points(path);
  bool verdict = false;
  for (const ExclusionRule& rule : matcher.rules) {
    // There is no early exit: a later match, negated or not, overrides an earlier one.
    if (rule.pattern.matches(std::u32string_view(text))) verdict = !rule.negated;
  }
  if (verdict) ++matcher.excluded_count;
  return verdict;
}

}  // namespace zyr::core
