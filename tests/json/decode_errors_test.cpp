#include "json/decode_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace zyr::json {
namespace {

struct FoundCase {
  std::string text;
  std::string described;
};

TEST(DecodeErrorsTest, FoundValuesAreWordedByKind) {
  const std::vector<FoundCase> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"22.0", "floating point `22.0`"},
      {"2e1", "floating point `20.0`"},
      {"-0", "floating point `-0.0`"},
      {R"("s")", R"(string "s")"},
      {R"("a\"b\n")", "string \"a\"b\n\""},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const FoundCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(Unexpected::of(*value).describe(), c.described);
  }
}

TEST(DecodeErrorsTest, MessagesFillTheFixedTexts) {
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(duplicate_field("type"), "duplicate field `type`");
  EXPECT_EQ(invalid_type(Unexpected::null(), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(invalid_value(Unexpected::number(Number::from_u64(70000)), "u16"),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_length(3, "fewer elements in array"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(struct_expectation("JobHooks"), "struct JobHooks");
  EXPECT_EQ(struct_length_expectation("JobHooks", 3), "struct JobHooks with 3 elements");
  EXPECT_EQ(struct_length_expectation("JobAssignedData", 1), "struct JobAssignedData with 1 element");
}

TEST(DecodeErrorsTest, UnknownVariantListsTheChoices) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> one = {"a"};
  const std::vector<std::string_view> two = {"job:assigned", "connection:ack"};
  const std::vector<std::string_view> three = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", none), "unknown variant `x`, expected there are no variants");
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("Job:Assigned", two),
            "unknown variant `Job:Assigned`, expected `job:assigned` or `connection:ack`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `job:assigned` or `connection:ack`");
}

}  // namespace
}  // namespace zyr::json
