#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace zyr::json {
namespace {

struct EscapeCase {
  std::string text;
  std::string written;
};

TEST(WriterTest, StringsEscapeOnlyWhatJsonRequires) {
  const std::vector<EscapeCase> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1F\x0B", R"("\u0001\u001f\u000b")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"bad\xFFtext", "\"bad\xEF\xBF\xBDtext\""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Writer().string(c.text).text(), c.written);
  }
}

TEST(WriterTest, NumbersInDecimalAndShortestFloatForm) {
  EXPECT_EQ(Writer().unsigned_integer(std::numeric_limits<std::uint64_t>::max()).text(),
            "18446744073709551615");
  EXPECT_EQ(Writer().signed_integer(std::numeric_limits<std::int64_t>::min()).text(), "-9223372036854775808");
  EXPECT_EQ(Writer().signed_integer(7).text(), "7");
  EXPECT_EQ(Writer().floating(22.0).text(), "22.0");
  EXPECT_EQ(Writer().floating(-0.0).text(), "-0.0");
  EXPECT_EQ(Writer().floating(0.1).text(), "0.1");
  EXPECT_EQ(Writer().floating(1.5e300).text(), "1.5e+300");
  EXPECT_EQ(Writer().floating(std::numeric_limits<double>::quiet_NaN()).text(), "null");
}

TEST(WriterTest, ContainersAreCompactInTheCallersOrder) {
  Writer writer;
  writer.begin_object()
      .key("b")
      .unsigned_integer(1)
      .key("a")
      .begin_array()
      .null()
      .boolean(true)
      .begin_object();
  writer.end_object().end_array().key("c").string("x").end_object();
  EXPECT_EQ(writer.text(), R"({"b":1,"a":[null,true,{}],"c":"x"})");
}

TEST(WriterTest, WholeValuesReadBackEqual) {
  const std::vector<std::string> texts = {
      R"( { "z" : [ 1 , -2 , 2.5 , 22.0 , -0 , 1e300 ] , "a" : { } , "z" : "\u0001\"" } )",
      R"([null,true,false,"",[],[[]],{"":null}])",
      "\"\\ud83d\\ude00 \\u00e9\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto value = parse(text);
    ASSERT_TRUE(value.has_value()) << value.error().display();
    const std::string written = to_text(*value);
    auto again = parse(written);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, *value);
  }
  EXPECT_EQ(to_text(*parse(texts[0])), R"({"z":[1,-2,2.5,22.0,-0.0,1e+300],"a":{},"z":"\u0001\""})");
}

}  // namespace
}  // namespace zyr::json
