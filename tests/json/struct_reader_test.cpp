#include "json/struct_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zyr::json::testing {

// A record covering the three kinds of presence.
struct Sample {
  std::string name;                   // Required
  std::optional<std::uint16_t> port;  // OptionalInObject
  bool flag = true;                   // Optional, default true
  std::optional<Value> extra;         // Optional
  bool operator==(const Sample&) const = default;
};

constexpr Field<Sample> kSampleFields[] = {
    field<&Sample::name>("name", Presence::Required),
    field<&Sample::port>("port", Presence::OptionalInObject),
    field<&Sample::flag>("flag", Presence::Optional),
    field<&Sample::extra>("extra", Presence::Optional),
};
constexpr StructTable<Sample> kSample{"Sample", kSampleFields};

std::expected<void, Error> read(Source& source, Sample& out) {
  auto record = read_struct(source, kSample);
  if (!record) return std::unexpected(record.error());
  out = std::move(*record);
  return {};
}

// A record holding another, read through the overload above.
struct Outer {
  Sample inner;
  std::int32_t count = 0;
};

constexpr Field<Outer> kOuterFields[] = {
    field<&Outer::inner>("inner", Presence::Required),
    field<&Outer::count>("count", Presence::Optional),
};
constexpr StructTable<Outer> kOuter{"Outer", kOuterFields};

struct StructCase {
  std::string text;
  std::optional<Sample> expected;            // the record, for both sources alike
  std::string text_message;                  // from the text, when it fails
  std::optional<std::string> value_message;  // from the parsed value; nothing when it reads
};

Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << value.error().display();
  return value ? *value : Value();
}

TEST(StructReaderTest, OneTableReadsTextsAndValues) {
  const Sample named_a{.name = "a"};
  const std::vector<StructCase> cases = {
      {R"({"name":"a"})", named_a, "", std::nullopt},
      {R"({"name":"a","port":8080,"flag":false,"extra":[1]})", Sample{"a", 8080, false, parsed("[1]")}, "",
       std::nullopt},
      {R"({"Name":1,"name":"a","other":{"deep":[{}]}})", named_a, "", std::nullopt},
      {R"({"name":"a","port":null,"extra":null})", named_a, "", std::nullopt},
      {R"({"port":1})", std::nullopt, "missing field `name` at line 1 column 10", "missing field `name`"},
      {R"({"name":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"({"name":"a","port":70000})", std::nullopt,
       "invalid value: integer `70000`, expected u16 at line 1 column 24",
       "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","port":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u16 at line 1 column 21",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":22.0})", std::nullopt,
       "invalid type: floating point `22.0`, expected u16 at line 1 column 23",
       "invalid type: floating point `22.0`, expected u16"},
      {R"({"name":"a","port":"22"})", std::nullopt,
       "invalid type: string \"22\", expected u16 at line 1 column 23",
       "invalid type: string \"22\", expected u16"},
      {R"({"name":"a","flag":[]})", std::nullopt,
       "invalid type: sequence, expected a boolean at line 1 column 19",
       "invalid type: sequence, expected a boolean"},
      {R"(["a"])", std::nullopt,
       "invalid length 1, expected struct Sample with 4 elements at line 1 column 5",
       "invalid length 1, expected struct Sample with 4 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Sample with 4 elements at line 1 column 2",
       "invalid length 0, expected struct Sample with 4 elements"},
      {R"(["a",1])", Sample{.name = "a", .port = 1}, "", std::nullopt},
      {R"(["a",null,false,{"x":1}])", Sample{"a", std::nullopt, false, parsed(R"({"x":1})")}, "",
       std::nullopt},
      {R"(["a",1,false,{"x":1},5])", std::nullopt, "trailing characters at line 1 column 22",
       "invalid length 5, expected fewer elements in array"},
      {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct Sample at line 1 column 3",
       "invalid type: string \"a\", expected struct Sample"},
      {"null", std::nullopt, "invalid type: null, expected struct Sample at line 1 column 4",
       "invalid type: null, expected struct Sample"},
      // A text reports the repeated key; a value holds the last one.
      {R"({"name":"a","name":"b"})", std::nullopt, "duplicate field `name` at line 1 column 18",
       std::nullopt},
      // A text meets members in document order, a value in key order.
      {R"({"port":"x","name":5})", std::nullopt,
       "invalid type: string \"x\", expected u16 at line 1 column 11",
       "invalid type: integer `5`, expected a string"},
  };
  for (const StructCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = struct_from_text(c.text, kSample);
    if (c.expected) {
      ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
      EXPECT_EQ(*from_text, *c.expected);
    } else {
      ASSERT_FALSE(from_text.has_value());
      EXPECT_EQ(from_text.error().display(), c.text_message);
    }
    auto from_value = struct_from_value(parsed(c.text), kSample);
    if (c.value_message) {
      ASSERT_FALSE(from_value.has_value());
      EXPECT_EQ(from_value.error().display(), *c.value_message);
      EXPECT_FALSE(from_value.error().position().has_value());
    } else {
      ASSERT_TRUE(from_value.has_value()) << from_value.error().display();
      if (c.expected) {
        EXPECT_EQ(*from_value, *c.expected);
      }
    }
  }
  EXPECT_EQ(struct_from_value(parsed(R"({"name":"a","name":"b"})"), kSample)->name, "b");
}

TEST(StructReaderTest, TextMustEndAfterTheRecord) {
  auto trailing = struct_from_text(R"({"name":"a"} x)", kSample);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 1 column 14");
  EXPECT_TRUE(struct_from_text(" {\"name\":\"a\"} \n\t", kSample).has_value());
  auto empty = struct_from_text("", kSample);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "EOF while parsing a value at line 1 column 0");
}

TEST(StructReaderTest, NestedRecordsReportInnerFaultsInPlace) {
  auto ok = struct_from_text(R"({"count":-3,"inner":{"name":"x"}})", kOuter);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->inner.name, "x");
  EXPECT_EQ(ok->count, -3);

  auto missing = struct_from_text("{\"inner\":\n{\"port\":1}}", kOuter);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "missing field `name` at line 2 column 10");

  auto big = struct_from_value(parsed(R"({"inner":{"name":"x"},"count":2147483648})"), kOuter);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "invalid value: integer `2147483648`, expected i32");
}

TEST(StructReaderTest, DocumentOrderViewSeesDuplicatesAndCountsElements) {
  auto duplicate = struct_from_value(parsed(R"({"name":"a","name":"b"})"), kSample, ValueView::DocumentOrder);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().display(), "duplicate field `name`");

  auto long_array = struct_from_value(parsed(R"(["a",1,true,null,5])"), kSample, ValueView::DocumentOrder);
  ASSERT_FALSE(long_array.has_value());
  EXPECT_EQ(long_array.error().display(), "invalid length 5, expected 4 elements in sequence");
}

TEST(StructReaderTest, SkippedValuesStillObeyTheRecursionLimit) {
  // The record's own object is the first level.
  const std::size_t inside = Reader::max_depth - 1;
  const std::string deep = std::string(inside, '[') + std::string(inside, ']');
  EXPECT_TRUE(struct_from_text("{\"name\":\"a\",\"x\":" + deep + "}", kSample).has_value());
  auto too_deep = struct_from_text("{\"name\":\"a\",\"x\":[" + deep + "]}", kSample);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded");
}

}  // namespace zyr::json::testing
