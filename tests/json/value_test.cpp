#include "json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace zyr::json {
namespace {

Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << value.error().display();
  return value ? *value : Value();
}

std::vector<std::string> keys_of(const std::vector<const Member*>& members) {
  std::vector<std::string> keys;
  for (const Member* member : members) keys.push_back(member->key);
  return keys;
}

TEST(ValueTest, ObjectsKeepDocumentOrderAndDuplicates) {
  const Value value = parsed(R"({"b":1,"a":2,"b":3})");
  const Object* object = value.as_object();
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->size(), 3u);
  EXPECT_EQ((*object)[0].key, "b");
  EXPECT_EQ((*object)[1].key, "a");
  EXPECT_EQ((*object)[2].key, "b");
  ASSERT_NE(value.find("b"), nullptr);
  EXPECT_EQ(*value.find("b"), Value(Number::from_u64(3)));
  EXPECT_EQ(value.find("c"), nullptr);
}

TEST(ValueTest, SortedViewKeepsTheLastDuplicateInByteOrder) {
  const Value value = parsed("{\"z\":1,\"\xC3\xA9\":2,\"B\":3,\"a\":4,\"z\":5,\"a\":6}");
  const auto members = sorted_members(*value.as_object());
  EXPECT_EQ(keys_of(members), (std::vector<std::string>{"B", "a", "z", "\xC3\xA9"}));
  EXPECT_EQ(members[1]->value, Value(Number::from_u64(6)));
  EXPECT_EQ(members[2]->value, Value(Number::from_u64(5)));
}

struct EqualityCase {
  std::string a;
  std::string b;
  bool equal;
};

TEST(ValueTest, EqualityComparesWhatTheDocumentSays) {
  const std::vector<EqualityCase> cases = {
      {R"({"a":1,"b":[true,null]})", R"({ "a" : 1 , "b" : [ true , null ] })", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":1,"a":1})", R"({"a":1})", false},
      {"1", "1.0", false},
      {"-1", "-1.0", false},
      {"1e1", "10.0", true},
      {R"("\u0041")", R"("A")", true},
      {"[]", "{}", false},
      {"null", "false", false},
  };
  for (const EqualityCase& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(parsed(c.a) == parsed(c.b), c.equal);
  }
}

TEST(ValueTest, NumbersConvertOnlyWithinRange) {
  EXPECT_EQ(Number::from_i64(5).number_class(), Number::Class::Unsigned);
  EXPECT_EQ(Number::from_i64(-5).as_i64(), -5);
  EXPECT_EQ(Number::from_i64(-5).as_u64(), std::nullopt);
  EXPECT_EQ(Number::from_u64(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(Number::from_double(2.0)->as_u64(), std::nullopt);
  EXPECT_FALSE(Number::from_double(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(Number::from_double(std::numeric_limits<double>::quiet_NaN()).has_value());
}

}  // namespace
}  // namespace zyr::json
