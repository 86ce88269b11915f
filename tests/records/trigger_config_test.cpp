/*
 * Checks trigger_configs_from_json, which turns an already parsed JSON list into TriggerConfig
 * records or into one error string. Each element case is wrapped as a one-element list and
 * compared against required_only, optionally changed by a lambda, so a case states only what
 * differs from the eight required keys. Further tests check that a list keeps its order, that one
 * bad element fails the whole list with no partial result, that a non-list fails, and that a list
 * of 5000 elements reads in full.
 */
#include "records/trigger_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace zyr::records {
namespace {

// A text that does not parse records a test failure and yields a default Value, so the case runs
// on and fails on its comparison instead of aborting the loop.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << value.error().display();
  return value ? *value : json::Value();
}

// The eight required keys without the surrounding braces, matching required_only field by field;
// recursive is false here while required_only leaves it at its default, which must therefore
// compare equal.
constexpr std::string_view kRequired =
    R"("id":"t1","name":"Inbox","watchPath":"/in","globPattern":"*.csv","recursive":false,)"
    R"("debounceSeconds":5,"destination":"/out","protocol":"local")";

// An empty extra adds no comma, so object_with("") is exactly the required keys in braces.
std::string object_with(std::string_view extra) {
  std::string text = "{" + std::string(kRequired);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

TriggerConfig required_only() {
  TriggerConfig config;
  config.id = "t1";
  config.name = "Inbox";
  config.watch_path = "/in";
  config.glob_pattern = "*.csv";
  config.debounce_seconds = 5;
  config.destination = "/out";
  config.protocol = "local";
  return config;
}

// Starts from required_only and lets the case's lambda set just the fields it expects to differ.
template <class Change>
TriggerConfig required_with(Change change) {
  TriggerConfig config = required_only();
  change(config);
  return config;
}

struct ElementCase {
  std::string label;
  std::string element;
  std::optional<TriggerConfig> expected;  // nothing: the list fails with `message`
  std::string message;
};

TEST(TriggerConfigTest, ReadsEachElementByTheKeyTable) {
  // Cases expect that type and status, unlike host or port, refuse null; that debounceSeconds must
  // fit i32, so 2147483648 (one above its largest value) and -2147483649 (one below its smallest)
  // fail while -5 is kept; that a port which fits i32 but not 0 to 65535, such as 70000 or -1,
  // leaves port unset instead of failing; that WatchPath does not count as watchPath; and that
  // globPattern is reported first although protocol is missing too.
  const std::vector<ElementCase> cases = {
      {"required keys only", object_with(""), required_only(), ""},
      {"every key set",
       object_with(
           R"("type":"file","status":"active","host":"h","port":2222,"username":"u","password":"p",)"
           R"("privateKeyPath":"/k","hooks":{"a":1},"excludePatterns":["*.tmp"],"allowedDirectories":["/in"])"),
       required_with([](TriggerConfig& c) {
         // Every optional key set: hooks, excludePatterns and allowedDirectories are kept as
         // parsed JSON values rather than converted.
         c.type = "file";
         c.status = "active";
         c.host = "h";
         c.port = 2222;
         c.username = "u";
         c.password = "p";
         c.private_key_path = "/k";
         c.hooks = parsed(R"({"a":1})");
         c.exclude_patterns = parsed(R"(["*.tmp"])");
         c.allowed_directories = parsed(R"(["/in"])");
       }),
       ""},
      {"optional keys null",
       object_with(R"("host":null,"port":null,"username":null,"password":null,"privateKeyPath":null,)"
                   R"("hooks":null,"excludePatterns":null,"allowedDirectories":null)"),
       required_only(), ""},
      {"values held whole whatever their shape",
       object_with(R"("excludePatterns":"*.tmp","hooks":3,"allowedDirectories":false)"),
       required_with([](TriggerConfig& c) {
         // Those three keys keep whatever JSON they hold, so a string, a number and a boolean are
         // all accepted as they are.
         c.exclude_patterns = "*.tmp";
         // The number 3 must compare equal to one built from an unsigned 64-bit value.
         c.hooks = json::Value(json::Number::from_u64(3));
         c.allowed_directories = false;
       }),
       ""},
      {"type null", object_with(R"("type":null)"), std::nullopt, "invalid type: null, expected a string"},
      {"status number", object_with(R"("status":1)"), std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"recursive as text",
       R"({"id":"t1","name":"n","watchPath":"/in","globPattern":"*","recursive":"true","debounceSeconds":1,)"
       R"("destination":"/o","protocol":"local"})",
       std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {"debounce negative",
       R"({"id":"t1","name":"Inbox","watchPath":"/in","globPattern":"*.csv","recursive":false,)"
       R"("debounceSeconds":-5,"destination":"/out","protocol":"local"})",
       required_with([](TriggerConfig& c) { c.debounce_seconds = -5; }), ""},
      {"debounce above i32",
       R"({"id":"t1","name":"n","watchPath":"/in","globPattern":"*","recursive":true,"debounceSeconds":2147483648,)"
       R"("destination":"/o","protocol":"local"})",
       std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {"debounce below i32",
       R"({"id":"t1","name":"n","watchPath":"/in","globPattern":"*","recursive":true,"debounceSeconds":-2147483649,)"
       R"("destination":"/o","protocol":"local"})",
       std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
      {"debounce fraction",
       R"({"id":"t1","name":"n","watchPath":"/in","globPattern":"*","recursive":true,"debounceSeconds":1.5,)"
       R"("destination":"/o","protocol":"local"})",
       std::nullopt, "invalid type: floating point `1.5`, expected i32"},
      {"debounce null",
       R"({"id":"t1","name":"n","watchPath":"/in","globPattern":"*","recursive":true,"debounceSeconds":null,)"
       R"("destination":"/o","protocol":"local"})",
       std::nullopt, "invalid type: null, expected i32"},
      {"port in range", object_with(R"("port":65535)"),
       required_with([](TriggerConfig& c) { c.port = 65535; }), ""},
      {"port 70000 is absent", object_with(R"("port":70000)"), required_only(), ""},
      {"port -1 is absent", object_with(R"("port":-1)"), required_only(), ""},
      {"port above i32", object_with(R"("port":2147483648)"), std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
      {"port as text", object_with(R"("port":"22")"), std::nullopt,
       "invalid type: string \"22\", expected i32"},
      {"WatchPath is not watchPath",
       R"({"id":"t1","name":"n","WatchPath":"/in","globPattern":"*","recursive":true,"debounceSeconds":1,)"
       R"("destination":"/o","protocol":"local"})",
       std::nullopt, "missing field `watchPath`"},
      {"first missing key in table order",
       R"({"id":"t1","name":"n","watchPath":"/in","recursive":true,"debounceSeconds":1,"destination":"/o"})",
       std::nullopt, "missing field `globPattern`"},
      {"a bad value wins over a missing key, in key order", R"({"watchPath":5,"destination":true})",
       std::nullopt, "invalid type: boolean `true`, expected a string"},
      {"element is a string", R"("t1")", std::nullopt,
       "invalid type: string \"t1\", expected struct TriggerConfig"},
      {"element is null", "null", std::nullopt, "invalid type: null, expected struct TriggerConfig"},
      {"array of ten", R"(["t1","Inbox","","","/in","*.csv",false,5,"/out","local"])", required_only(), ""},
      {"array of eighteen",
       R"(["t1","Inbox","file","on","/in","*.csv",false,5,"/out","local","h",21,"u","p","/k",null,["x"],null])",
       required_with([](TriggerConfig& c) {
         // From the eighteen-element case the positions read id, name, type, status, watchPath,
         // globPattern, recursive, debounceSeconds, destination, protocol, host, port, username,
         // password, privateKeyPath, hooks, excludePatterns, allowedDirectories; the ten-element
         // case supplies only the first ten.
         c.type = "file";
         c.status = "on";
         c.host = "h";
         c.port = 21;
         c.username = "u";
         c.password = "p";
         c.private_key_path = "/k";
         // The nulls at positions sixteen and eighteen leave hooks and allowedDirectories unset.
         c.exclude_patterns = parsed(R"(["x"])");
       }),
       ""},
      {"array of zero", "[]", std::nullopt,
       "invalid length 0, expected struct TriggerConfig with 18 elements"},
      {"array of one", R"(["t1"])", std::nullopt,
       "invalid length 1, expected struct TriggerConfig with 18 elements"},
      {"array of two", R"(["t1","n"])", std::nullopt,
       "invalid length 4, expected struct TriggerConfig with 18 elements"},
      {"array of three", R"(["t1","n","file"])", std::nullopt,
       "invalid length 4, expected struct TriggerConfig with 18 elements"},
      {"array of nine", R"(["t1","n","","","/in","*",false,5,"/o"])", std::nullopt,
       "invalid length 9, expected struct TriggerConfig with 18 elements"},
      {"array of nineteen",
       R"(["t1","n","","","/in","*",false,5,"/o","local",null,null,null,null,null,null,null,null,null])",
       std::nullopt, "invalid length 19, expected fewer elements in array"},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The reader takes a list, so each element is wrapped in brackets; its error is a plain
    // string, compared whole.
    const json::Value list = parsed("[" + c.element + "]");
    auto records = trigger_configs_from_json(list);
    if (c.expected) {
      ASSERT_TRUE(records.has_value()) << records.error();
      ASSERT_EQ(records->size(), 1u);
      EXPECT_EQ(records->front(), *c.expected);
    } else {
      ASSERT_FALSE(records.has_value());
      EXPECT_EQ(records.error(), c.message);
    }
  }
}

// The index goes into the id only, so the elements differ just in id and their order can be
// checked.
std::string trigger_element(int index) {
  return R"({"id":"t)" + std::to_string(index) +
         R"(","name":"n","watchPath":"/in","globPattern":"*","recursive":true,"debounceSeconds":1,)"
         R"("destination":"/o","protocol":"local"})";
}

TEST(TriggerConfigTest, ReadsTheListInOrderOrFailsWhole) {
  auto empty = trigger_configs_from_json(parsed("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto three = trigger_configs_from_json(
      parsed("[" + trigger_element(1) + "," + trigger_element(2) + "," + trigger_element(3) + "]"));
  ASSERT_TRUE(three.has_value()) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].id, "t1");
  EXPECT_EQ((*three)[1].id, "t2");
  EXPECT_EQ((*three)[2].id, "t3");

  // The second element lacks watchPath: the valid first one is not returned on its own, and the
  // list fails with that element's error.
  auto second_bad =
      trigger_configs_from_json(parsed("[" + trigger_element(1) +
                                       R"(,{"id":"t2","name":"n","globPattern":"*","recursive":true,)"
                                       R"("debounceSeconds":1,"destination":"/o","protocol":"local"}])"));
  ASSERT_FALSE(second_bad.has_value());
  EXPECT_EQ(second_bad.error(), "missing field `watchPath`");

  // A single object where a list is expected fails before any element is read.
  auto not_a_list = trigger_configs_from_json(parsed(trigger_element(1)));
  ASSERT_FALSE(not_a_list.has_value());
  EXPECT_EQ(not_a_list.error(), "invalid type: map, expected a sequence");
}

TEST(TriggerConfigTest, ReadsALongList) {
  // Five thousand copies of one element, passed as a json::Array, must all come back as records.
  json::Array elements;
  const json::Value element = parsed(trigger_element(0));
  for (int i = 0; i < 5000; ++i) elements.push_back(element);
  auto records = trigger_configs_from_json(elements);
  ASSERT_TRUE(records.has_value()) << records.error();
  EXPECT_EQ(records->size(), 5000u);
}

}  // namespace
}  // namespace zyr::records
