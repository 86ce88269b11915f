/*
 * Tests how command-line text becomes typed values. parse_u64 and parse_i64 are checked with their
 * exact error messages, and convert_value is checked for each ValueType. ConversionError texts
 * name both the raw value and the option. The tests also cover the similar-name suggestions
 * offered for a misspelled subcommand or argument. The integer readers accept one optional leading
 * sign, then digits only, and leading zeros are allowed. They scan from left to right, so
 * whichever fault is met first sets the message.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/convert.hpp"
#include "cli/help.hpp"

namespace zyr::cli {
namespace {

TEST(ConvertValue, IntegersReadLeftToRightAndTheFirstFaultDecides) {
  struct Case {
    std::string text;
    std::expected<std::uint64_t, std::string> unsigned_value;
    std::expected<std::int64_t, std::string> signed_value;
  };
  // The messages are compared verbatim, so any change of wording in the readers must be made here
  // too.
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  const std::string small = "number too small to fit in target type";
  const std::string empty = "cannot parse integer from empty string";
  // Notable cases: "-7" fails the unsigned reader as a bad digit, not as too small. A lone "+" or
  // "-" is a digit error, not an empty one. The u64 maximum parses, but one more is too large. The
  // i64 minimum parses, while one below it is too small for the signed reader.
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"+7", 7, 7},
      {"-7", std::unexpected(digit), -7},
      {"007", 7, 7},
      {"", std::unexpected(empty), std::unexpected(empty)},
      {"+", std::unexpected(digit), std::unexpected(digit)},
      {"-", std::unexpected(digit), std::unexpected(digit)},
      {"+-1", std::unexpected(digit), std::unexpected(digit)},
      {"1_000", std::unexpected(digit), std::unexpected(digit)},
      {"18446744073709551615", 18446744073709551615ULL, std::unexpected(large)},
      {"18446744073709551616", std::unexpected(large), std::unexpected(large)},
      {"9223372036854775807", 9223372036854775807ULL, 9223372036854775807LL},
      {"-9223372036854775808", std::unexpected(digit), -9223372036854775807LL - 1},
      {"-9223372036854775809", std::unexpected(digit), std::unexpected(small)},
      // Overflow met before the bad character is what is reported.
      {"99999999999999999999x", std::unexpected(large), std::unexpected(large)},
      {"9x99999999999999999999", std::unexpected(digit), std::unexpected(digit)},
  };
  // Each text goes through both readers, so one table fixes the behaviour of both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.unsigned_value);
    EXPECT_EQ(parse_i64(c.text), c.signed_value);
  }
}

// Text accepts an empty value but refuses bytes that are not UTF-8. Path is the reverse: it keeps
// the raw bytes but refuses an empty value. Booleans accept only lowercase "true" and "false", and
// integer types check UTF-8 before they parse.
TEST(ConvertValue, TypesAcceptAndRefuse) {
  using Kind = ConversionError::Kind;
  EXPECT_EQ(convert_value(ValueType::Text, ""), Value{std::string()});
  EXPECT_EQ(convert_value(ValueType::Text, "\xff").error().kind, Kind::InvalidUtf8);
  EXPECT_EQ(convert_value(ValueType::Path, "\xff"), Value{std::filesystem::path("\xff")});
  EXPECT_EQ(convert_value(ValueType::Path, "").error().kind, Kind::EmptyValue);
  EXPECT_EQ(convert_value(ValueType::Boolean, "true"), Value{true});
  EXPECT_EQ(convert_value(ValueType::Boolean, "false"), Value{false});
  EXPECT_EQ(convert_value(ValueType::Boolean, "TRUE").error().kind, Kind::PossibleValues);
  EXPECT_EQ(convert_value(ValueType::Boolean, "1").error().kind, Kind::PossibleValues);
  EXPECT_EQ(convert_value(ValueType::UnsignedInt64, "\xff").error().kind, Kind::InvalidUtf8);
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in int,
  // so negating it would not give an int.
  EXPECT_EQ(convert_value(ValueType::SignedInt32, "-2147483648"), Value{std::int32_t{-2147483647 - 1}});
  const auto out_of_range = convert_value(ValueType::SignedInt32, "2147483648");
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().kind, Kind::InvalidValue);
  // A value past the 32-bit range is still reported as InvalidValue, and its reason names the
  // inclusive range.
  EXPECT_EQ(out_of_range.error().reason, "2147483648 is not in -2147483648..=2147483647");
  EXPECT_EQ(convert_value(ValueType::SignedInt64, "-5"), Value{std::int64_t{-5}});
}

TEST(ConvertValue, ErrorTextsNameTheValueAndTheOption) {
  using Kind = ConversionError::Kind;
  struct Case {
    ConversionError error;
    std::string raw;
    std::string text;
  };
  // The literal is split after "\xff" because "\xffb" would be read as a single hex escape and
  // swallow the b.
  const std::vector<Case> cases = {
      {{Kind::InvalidUtf8, {}}, "\xff", "invalid UTF-8 was detected in one or more arguments"},
      {{Kind::EmptyValue, {}}, "", "a value is required for '--home <HOME>' but none was supplied"},
      {{Kind::InvalidValue, "invalid digit found in string"},
       "1x",
       "invalid value '1x' for '--home <HOME>': invalid digit found in string"},
      {{Kind::InvalidValue, "invalid digit found in string"},
       "a\xff"
       "b",
       "invalid value 'a\xef\xbf\xbd"
       "b' for '--home <HOME>': invalid digit found in string"},
      {{Kind::PossibleValues, {}},
       "yes",
       "invalid value 'yes' for '--home <HOME>'\n  [possible values: true, false]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same option label is used in every case, so only the kind and the raw value change the
    // text.
    EXPECT_EQ(c.error.display(c.raw, "--home <HOME>"), c.text);
  }
}

// "stat" is about equally near start and status and returns both. "statsu" ranks status first. A
// transposition such as "lsit" still matches, while "zzz" and the empty string get nothing.
TEST(SimilarNames, MostSimilarFirstAndNothingFarOff) {
  const std::vector<std::string> names = {"start", "stop", "status", "list-transfers"};
  EXPECT_EQ(similar_names("stat", names), (std::vector<std::string>{"start", "status"}));
  EXPECT_EQ(similar_names("statsu", names), (std::vector<std::string>{"status", "start"}));
  EXPECT_EQ(similar_names("lsit-transfers", names), (std::vector<std::string>{"list-transfers"}));
  EXPECT_TRUE(similar_names("zzz", names).empty());
  EXPECT_TRUE(similar_names("", names).empty());
  // similar_tip uses the singular form for one name and the plural for several; with no names it
  // returns an empty string, so the tip can be left out.
  EXPECT_EQ(similar_tip("argument", {"--limit"}), "a similar argument exists: '--limit'");
  EXPECT_EQ(similar_tip("subcommand", {"a", "b"}), "some similar subcommands exist: 'a', 'b'");
  EXPECT_EQ(similar_tip("subcommand", {}), "");
}

}  // namespace
}  // namespace zyr::cli
