/*
 * Tests parse, to_string, compare_precedence and compare for semantic versions. Valid texts must
 * parse into the expected Version fields and print back byte for byte; invalid texts must fail
 * with an exact message naming the part being read. Ordering tests give versions in ascending
 * order and let expect_ascending compare every pair, so equality on the diagonal and symmetry are
 * checked along with the order itself.
 */
#include "util/semver.hpp"

#include <compare>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::semver {
namespace {

using namespace std::string_literals;

struct ValidCase {
  std::string text;
  Version version;
};

TEST(SemverParse, ReadsEveryPartOfAValidVersionAndWritesItBackTheSame) {
  // In 1.2.3----RC-SNAPSHOT only the first hyphen separates the pre-release, so its first
  // identifier keeps three hyphens; leading zeros are allowed inside alphanumeric identifiers such
  // as 00a, each core number reaches 18446744073709551615, the largest 64-bit unsigned value, and
  // a 5000-digit numeric identifier is still accepted.
  const std::vector<ValidCase> cases = {
      {"0.0.0", {}},
      {"1.2.3", {.major = 1, .minor = 2, .patch = 3}},
      {"10.20.30", {.major = 10, .minor = 20, .patch = 30}},
      {"1.0.0-alpha", {.major = 1, .pre_release = {"alpha"}}},
      {"1.0.0-alpha.1", {.major = 1, .pre_release = {"alpha", "1"}}},
      {"1.0.0-0.3.7", {.major = 1, .pre_release = {"0", "3", "7"}}},
      {"1.0.0-x.7.z.92", {.major = 1, .pre_release = {"x", "7", "z", "92"}}},
      {"1.0.0-x-y-z.--", {.major = 1, .pre_release = {"x-y-z", "--"}}},
      {"1.0.0-0alpha.00a", {.major = 1, .pre_release = {"0alpha", "00a"}}},
      {"1.0.0-alpha+001", {.major = 1, .pre_release = {"alpha"}, .build = {"001"}}},
      {"1.0.0+20130313144700", {.major = 1, .build = {"20130313144700"}}},
      {"1.0.0-beta+exp.sha.5114f85",
       {.major = 1, .pre_release = {"beta"}, .build = {"exp", "sha", "5114f85"}}},
      {"1.0.0+21AF26D3----117B344092BD", {.major = 1, .build = {"21AF26D3----117B344092BD"}}},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
       {.major = 1,
        .minor = 2,
        .patch = 3,
        .pre_release = {"---RC-SNAPSHOT", "12", "9", "1--", "12"},
        .build = {"788"}}},
      {"18446744073709551615.18446744073709551615.18446744073709551615",
       {.major = 18446744073709551615ULL,
        .minor = 18446744073709551615ULL,
        .patch = 18446744073709551615ULL}},
      {"0.6.1-" + std::string(5000, '9'), {.minor = 6, .patch = 1, .pre_release = {std::string(5000, '9')}}},
  };
  for (const ValidCase& c : cases) {
    // The trace is cut to 80 characters so the 5000-digit case does not flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto version = parse(c.text);
    // ASSERT stops the case before *version is read from a failed result, and prints the parser's
    // message.
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, c.version);
    // Printing must give back the input exactly, so every identifier's text, case and hyphens must
    // survive the round trip.
    EXPECT_EQ(to_string(*version), c.text);
  }
}

struct InvalidCase {
  std::string text;
  // The whole message must match, not just the failure.
  std::string error;
};

TEST(SemverParse, RefusesWhatTheGrammarDoesNotAllowAndSaysWhy) {
  // A message saying while parsing means a number could not start or was cut short; after means a
  // number was read but the next character was not the separator, as in 1,2.3. A non-ASCII
  // character is quoted whole and a NUL as \0; all-zero numbers longer than one digit count as
  // leading zeros, and 18446744073709551616 is one past the largest value. Leading zeros are
  // refused in numeric pre-release identifiers, unlike 00a above; -+b leaves an empty pre-release
  // segment.
  const std::vector<InvalidCase> cases = {
      {"", "empty string, expected a semantic version"},
      {"v1.2.3", R"(unexpected character "v" while parsing major version number)"},
      {"V1.2.3", R"(unexpected character "V" while parsing major version number)"},
      {" 1.2.3", R"(unexpected character " " while parsing major version number)"},
      {"-1.2.3", R"(unexpected character "-" while parsing major version number)"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"1..3", R"(unexpected character "." while parsing minor version number)"},
      {"1,2.3", R"(unexpected character "," after major version number)"},
      {"1.2,3", R"(unexpected character "," after minor version number)"},
      {"1.2.3.4", R"(unexpected character "." after patch version number)"},
      {"1.2.3 ", R"(unexpected character " " after patch version number)"},
      {"1.2.3\n", R"(unexpected character "\n" after patch version number)"},
      {"1.2.3\xC3\xA9", "unexpected character \"\xC3\xA9\" after patch version number"},
      {"1.2.3\xFF", "unexpected character \"\xEF\xBF\xBD\" after patch version number"},
      {"1.2.3\0"s, R"(unexpected character "\0" after patch version number)"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"00.0.0", "invalid leading zero in major version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
      {"1.99999999999999999999.0", "value of minor version number exceeds 18446744073709551615"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-.a", "empty identifier segment in pre-release identifier"},
      {"1.2.3-+b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-alpha.007", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a_b", R"(unexpected character "_" in pre-release identifier)"},
      {"1.2.3-a b", R"(unexpected character " " in pre-release identifier)"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a..b", "empty identifier segment in build metadata"},
      {"1.2.3+a.", "empty identifier segment in build metadata"},
      {"1.2.3-a+b+c", R"(unexpected character "+" in build metadata)"},
      {"1.2.3+b-c_d", R"(unexpected character "_" in build metadata)"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse(c.text);
    // gtest evaluates the streamed message only when the assertion fails, which here means parse
    // succeeded, so *version is only read when it holds a Version.
    ASSERT_FALSE(version) << to_string(*version);
    EXPECT_EQ(version.error(), c.error);
  }
}

TEST(SemverParse, AHugeNumberIsRefusedWithoutReadingItAll) {
  // Appended, not built with +: g++ 12 at -O1 reports a false -Warray-bounds
  // on std::string's operator+ (one of those GCC tracks in meta-bug 56456).
  std::string text(1'000'000, '9');
  // The overflow must be reported for the major number, the same message a 20-digit number gets,
  // even with the rest of the version a million characters away.
  text += ".0.0";
  const auto version = parse(text);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), "value of major version number exceeds 18446744073709551615");
}

// Parses text the caller expects to be valid; a failure is recorded without stopping the test, and
// a default Version is returned so comparisons can still run.
Version v(const std::string& text) {
  auto version = parse(text);
  EXPECT_TRUE(version) << text << ": " << version.error();
  return version.value_or(Version{});
}

// Each list is in ascending order; every pair is checked both ways.
void expect_ascending(const std::vector<std::string>& texts,
                      std::weak_ordering (*order)(const Version&, const Version&)) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      SCOPED_TRACE(texts[i] + " against " + texts[j]);
      const std::weak_ordering got = order(v(texts[i]), v(texts[j]));
      // Comparing the indexes gives a strong_ordering, which converts to weak_ordering; using i
      // <=> j means each list must be strictly ascending, with no two entries equal, and every
      // version must equal itself.
      const std::weak_ordering wanted = i <=> j;
      EXPECT_TRUE(got == wanted);
    }
  }
}

TEST(SemverPrecedence, OrdersReleasesAndPreReleasesOfOneVersion) {
  // Core numbers compare major, then minor, then patch; a pre-release ranks below the same version
  // without one, and when all shared identifiers are equal the longer list ranks higher, so alpha
  // comes before alpha.1.
  expect_ascending({"1.0.0", "2.0.0", "2.1.0", "2.1.1"}, compare_precedence);
  expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                    "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
                   compare_precedence);
}

TEST(SemverPrecedence, ComparesNumbersByValueAndIdentifiersByKind) {
  // Numeric identifiers compare by value, so beta.9 precedes beta.10, and rank below alphanumeric
  // ones, which compare by ASCII bytes: 1a follows 10, uppercase B precedes a, and a precedes a-.
  expect_ascending({"0.6.1-beta.1", "0.6.1-beta.9", "0.6.1-beta.10", "0.6.1"}, compare_precedence);
  expect_ascending({"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-1a", "1.0.0-B", "1.0.0-a", "1.0.0-a-"},
                   compare_precedence);
  // Pre-release numbers of any length, beyond 64 bits.
  expect_ascending({"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"}, compare_precedence);
  // The core numbers over their whole 64-bit range.
  expect_ascending({"9.0.0", "10.0.0", "18446744073709551614.0.0", "18446744073709551615.0.0"},
                   compare_precedence);
  // A pre-release of a higher version outranks every release of a lower one, so 2.0.0-0 follows
  // 1.10.0.
  expect_ascending({"1.9.9", "1.10.0", "2.0.0-0"}, compare_precedence);
}

TEST(SemverPrecedence, IgnoresBuildMetadata) {
  EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0"), v("1.0.0+20130313144700")) == 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0-beta+exp.sha.5114f85"), v("1.0.0-beta")) == 0);
  // Builds are ignored even when they point the other way: the pre-release alone puts alpha+z
  // below beta+a.
  EXPECT_TRUE(compare_precedence(v("1.0.0-alpha+z"), v("1.0.0-beta+a")) < 0);
}

TEST(SemverCompare, BreaksAPrecedenceTieWithTheBuildMetadata) {
  // compare looks at the build metadata only when precedence ties; no metadata sorts first, and
  // identifiers order like pre-release ones: numbers by value and before text, a shorter list
  // first.
  expect_ascending({"0.6.1", "0.6.1+build.1", "0.6.1+build.2", "0.6.1+build.10", "0.6.1+build.a",
                    "0.6.1+build.a.1", "0.6.1+c"},
                   compare);
  // Precedence decides first, so the rc.1 pre-release stays below the release whatever the build
  // letters say.
  expect_ascending({"0.6.1-rc.1+z", "0.6.1+a"}, compare);
  expect_ascending({"0.6.0+zzz", "0.6.1"}, compare);
  // Build numbers compare by value: leading zeros make no difference.
  EXPECT_TRUE(compare(v("1.0.0+01"), v("1.0.0+1")) == 0);
  // 007 and 7 tie as numbers, so the next identifier decides, and b is above a.
  EXPECT_TRUE(compare(v("1.0.0+007.b"), v("1.0.0+7.a")) > 0);
}

}  // namespace
}  // namespace zyr::semver
