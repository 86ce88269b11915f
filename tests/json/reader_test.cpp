#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyr::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string message;
};

// Every syntax error names the place where reading stopped: the line from 1,
// the column counting the bytes of that line up to the offending one.
TEST(ReaderTest, SyntaxErrorsNameTheirPlace) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"[tru\n]", "expected ident at line 2 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().display(), c.message);
  }
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReaderTest, NestingStopsAtTheRecursionLimit) {
  EXPECT_TRUE(parse(nested_arrays(Reader::max_depth)).has_value());
  auto too_deep = parse(nested_arrays(Reader::max_depth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().display(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (std::size_t i = 0; i < Reader::max_depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(Reader::max_depth, '}');
  EXPECT_TRUE(parse(objects).has_value());
  auto mixed = parse("[" + objects + "]");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().text(), "recursion limit exceeded");
}

struct StringCase {
  std::string text;
  std::string decoded;  // when message is empty
  std::string message;
};

TEST(ReaderTest, StringsDecodeEscapesAndRejectWhatJsonForbids) {
  const std::vector<StringCase> cases = {
      {R"("plain")", "plain", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", ""},
      {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89", ""},
      {R"("\u0000")", std::string("\0", 1), ""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", ""},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", ""},
      {"\"raw \xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", "raw \xC3\xA9 \xF0\x9F\x98\x80 \x7F", ""},
      {R"("\ude00")", "", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud83d")", "", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\n")", "", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud83d)", "", "EOF while parsing a string at line 1 column 7"},
      {"\"\xFF\"", "", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3\"", "", "invalid unicode code point at line 1 column 3"},
      {"\"ok\xC0\xAF\"", "", "invalid unicode code point at line 1 column 6"},
      {"\"\xED\xA0\x80\"", "", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\"", "", "invalid unicode code point at line 1 column 6"},
      {std::string("\"a\0\"", 4), "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\xFF", "", "expected value at line 1 column 1"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(value.has_value()) << value.error().display();
      ASSERT_NE(value->as_string(), nullptr);
      EXPECT_EQ(*value->as_string(), c.decoded);
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().display(), c.message);
    }
  }
}

struct NumberCase {
  std::string text;
  Number::Class number_class;
  std::string written;  // Number::to_string of what was read
};

TEST(ReaderTest, NumbersKeepTheClassTheTextGives) {
  const std::vector<NumberCase> cases = {
      {"0", Number::Class::Unsigned, "0"},
      {"18446744073709551615", Number::Class::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Number::Class::Float, "1.8446744073709552e+19"},
      {"-1", Number::Class::Negative, "-1"},
      {"-9223372036854775808", Number::Class::Negative, "-9223372036854775808"},
      {"-9223372036854775809", Number::Class::Float, "-9.223372036854776e+18"},
      {"-0", Number::Class::Float, "-0.0"},
      {"22.0", Number::Class::Float, "22.0"},
      {"2e1", Number::Class::Float, "20.0"},
      {"2E+1", Number::Class::Float, "20.0"},
      {"1.5", Number::Class::Float, "1.5"},
      {"-1.25e-3", Number::Class::Float, "-0.00125"},
      {"1e-400", Number::Class::Float, "0.0"},
      {"1e300", Number::Class::Float, "1e+300"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().display();
    ASSERT_NE(value->as_number(), nullptr);
    EXPECT_EQ(value->as_number()->number_class(), c.number_class);
    EXPECT_EQ(value->as_number()->to_string(), c.written);
  }
}

TEST(ReaderTest, PullsValuesOneByOne) {
  Reader reader(" [true, {\"k\": null}, \"s\"] ");
  ASSERT_TRUE(reader.begin_array().has_value());
  ASSERT_EQ(reader.next_element(), true);
  EXPECT_EQ(reader.boolean("a boolean"), true);
  ASSERT_EQ(reader.next_element(), true);
  ASSERT_TRUE(reader.begin_object().has_value());
  auto key = reader.next_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, std::optional<std::string>("k"));
  EXPECT_EQ(reader.peek(), Kind::Null);
  EXPECT_TRUE(reader.null("null").has_value());
  auto end = reader.next_key();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  ASSERT_TRUE(reader.end_object().has_value());
  ASSERT_EQ(reader.next_element(), true);
  auto wrong = reader.number("u32");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "invalid type: string \"s\", expected u32 at line 1 column 24");
}

TEST(ReaderTest, LeavesTheRestUnreadAfterAValue) {
  Reader reader("[1,2] tail");
  auto value = reader.value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(reader.position(), (Position{1, 5}));
  auto end = reader.finish();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().display(), "trailing characters at line 1 column 7");
}

}  // namespace
}  // namespace zyr::json
