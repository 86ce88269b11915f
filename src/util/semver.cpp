/*
 * Parses semantic-version text with a cursor that consumes it front to back. The cursor reads the
 * three core numbers between dots, then an optional pre-release list after "-" and a build list
 * after "+". Each failure returns a message that names the part and the offending character.
 * to_string writes the same pieces back with their marks. The orderings compare the core numbers,
 * then the pre-release identifiers, and compare adds the build identifiers as a final tie-break.
 * Identifier lists compare element by element, with all-digit strings ordered by value.
 */
#include "util/semver.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zyr::semver {
namespace {

enum class Part { Major, Minor, Patch };

std::string_view part_name(Part part) {
  switch (part) {
    case Part::Major:
      return "major version number";
    case Part::Minor:
      return "minor version number";
    case Part::Patch:
      return "patch version number";
  }
  // Reached only for a value outside the enumerators, and gives empty text.
  return {};
}

enum class Section { PreRelease, Build };

std::string_view section_name(Section section) {
  switch (section) {
    case Section::PreRelease:
      return "pre-release identifier";
    case Section::Build:
      return "build metadata";
  }
  return {};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_digit);
}

// The character that starts at `text[0]`, whole even when it takes several
// UTF-8 bytes, in the quoted form that escapes control characters.
std::string quoted_char(std::string_view text) {
  // Only the first decoded character is quoted, so a multi-byte UTF-8 character appears whole in
  // error messages.
  return text::quote_debug(text.substr(0, text::decode_utf8_at(text, 0).length));
}

// Reads the text that one parse works through, front to back.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }
  // Requires !at_end(), and every caller checks that first.
  char peek() const { return rest_.front(); }
  void advance() { rest_.remove_prefix(1); }
  std::string unexpected() const { return quoted_char(rest_); }

  std::expected<std::uint64_t, std::string> number(Part part) {
    if (at_end())
      return std::unexpected(fmt::format("unexpected end of input while parsing {}", part_name(part)));
    if (!is_digit(peek())) {
      return std::unexpected(
          fmt::format("unexpected character {} while parsing {}", unexpected(), part_name(part)));
    }
    // Rejects "01" but accepts a lone "0", or a "0" followed by a dot or a non-digit.
    if (peek() == '0' && rest_.size() > 1 && is_digit(rest_[1])) {
      return std::unexpected(fmt::format("invalid leading zero in {}", part_name(part)));
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // value * 10 + digit fits only when value <= (kMax - digit) / 10. With value
      // 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and is accepted (the
      // result is kMax). Digit 6 gives a bound of 1844674407370955160 and is rejected.
      if (value > (kMax - digit) / 10) {
        return std::unexpected(fmt::format("value of {} exceeds {}", part_name(part), kMax));
      }
      value = value * 10 + digit;
      advance();
    }
    return value;
  }

  // The "." after a core number, before the next one.
  std::expected<void, std::string> dot(Part after, Part next) {
    if (at_end())
      return std::unexpected(fmt::format("unexpected end of input while parsing {}", part_name(next)));
    if (peek() != '.') {
      return std::unexpected(fmt::format("unexpected character {} after {}", unexpected(), part_name(after)));
    }
    advance();
    return {};
  }

  // Dot-separated identifiers up to the end, or (pre-release only) a "+".
  std::expected<std::vector<std::string>, std::string> identifiers(Section section) {
    std::vector<std::string> found;
    for (;;) {
      std::string identifier;
      while (!at_end() && is_identifier_char(peek())) {
        identifier.push_back(peek());
        advance();
      }
      // An identifier ends only at the end, at a dot, or (for pre-release only) at a plus; any
      // other character is an error that names it. Inside build metadata a second "+" is reported
      // as unexpected.
      const bool stops_here = at_end() || peek() == '.' || (section == Section::PreRelease && peek() == '+');
      if (!stops_here) {
        return std::unexpected(
            fmt::format("unexpected character {} in {}", unexpected(), section_name(section)));
      }
      // Catches "1.0.0-", "a..b" and a trailing dot. After "a." the next pass reads nothing and
      // reaches the end.
      if (identifier.empty()) {
        return std::unexpected(fmt::format("empty identifier segment in {}", section_name(section)));
      }
      // The leading-zero rule covers only all-digit pre-release identifiers: "01" is rejected,
      // while "0" and "01a" are accepted.
      if (section == Section::PreRelease && identifier.size() > 1 && identifier.front() == '0' &&
          all_digits(identifier)) {
        return std::unexpected(fmt::format("invalid leading zero in {}", section_name(section)));
      }
      found.push_back(std::move(identifier));
      // Returns with the cursor at the end or on "+", which parse consumes next.
      if (at_end() || peek() != '.') return found;
      advance();
    }
  }

 private:
  std::string_view rest_;
};

// Numeric identifiers compare by value (of any length), ignoring leading
// zeros, and before alphanumeric ones; alphanumeric ones in ASCII order.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Strips leading zeros. The min handles an all-zero string (npos) by leaving it empty, so
    // "000" equals "0".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros, the longer digit string is the larger one, e.g. "10" over "9",
    // whatever the length and without converting to an integer.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

std::weak_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  }
  // When the shared identifiers are equal, the shorter list comes first: [alpha] before [alpha,
  // 1].
  return a.size() <=> b.size();
}

// `mark` and the identifiers joined by dots; nothing for none.
void append_identifiers(std::string& text, char mark, const std::vector<std::string>& identifiers) {
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    text.push_back(i == 0 ? mark : '.');
    text += identifiers[i];
  }
}

}  // namespace

std::expected<Version, std::string> parse(std::string_view text) {
  // Handled here so the error does not speak of the major number.
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semantic version"));
  Cursor cursor(text);
  Version version;
  auto major = cursor.number(Part::Major);
  if (!major) return std::unexpected(std::move(major.error()));
  if (auto dot = cursor.dot(Part::Major, Part::Minor); !dot) return std::unexpected(std::move(dot.error()));
  auto minor = cursor.number(Part::Minor);
  if (!minor) return std::unexpected(std::move(minor.error()));
  if (auto dot = cursor.dot(Part::Minor, Part::Patch); !dot) return std::unexpected(std::move(dot.error()));
  auto patch = cursor.number(Part::Patch);
  if (!patch) return std::unexpected(std::move(patch.error()));
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;

  // A "-" starts the pre-release; otherwise only "+" or the end may follow the patch number.
  if (!cursor.at_end() && cursor.peek() == '-') {
    cursor.advance();
    auto pre_release = cursor.identifiers(Section::PreRelease);
    if (!pre_release) return std::unexpected(std::move(pre_release.error()));
    version.pre_release = std::move(*pre_release);
  } else if (!cursor.at_end() && cursor.peek() != '+') {
    return std::unexpected(
        fmt::format("unexpected character {} after {}", cursor.unexpected(), part_name(Part::Patch)));
  }
  // The pre-release list stopped at the end or at "+".
  if (!cursor.at_end()) {
    // Only a "+" is left here: everything else stopped a step above.
    cursor.advance();
    auto build = cursor.identifiers(Section::Build);
    if (!build) return std::unexpected(std::move(build.error()));
    version.build = std::move(*build);
  }
  return version;
}

std::string to_string(const Version& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  append_identifiers(text, '-', version.pre_release);
  append_identifiers(text, '+', version.build);
  return text;
}

std::weak_ordering compare_precedence(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // No pre-release ranks above any pre-release of the same core.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // E.g. 1.0.0-alpha sorts before 1.0.0.
    return a.pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  // E.g. alpha.1 against alpha.beta: the numeric "1" sorts before "beta", so the first is less.
  return compare_identifiers(a.pre_release, b.pre_release);
}

std::weak_ordering compare(const Version& a, const Version& b) {
  if (const auto order = compare_precedence(a, b); order != 0) return order;
  // The empty list is the shortest, so no build metadata sorts first.
  return compare_identifiers(a.build, b.build);
}

}  // namespace zyr::semver
