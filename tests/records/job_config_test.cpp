/*
 * Tests job_config_from_json against a table of JSON texts. Each text is parsed and converted, and
 * the result is compared with the expected JobConfig or with nullopt for a rejected input; the
 * input value must come out equal to how it went in. The cases cover the object form (required and
 * optional keys, integer ranges, nulls, repeated and unknown keys), other top-level values, and
 * the array form, where fields are read by position. A second test drops each required key in turn
 * and then adds it back as a default value. A third checks the default compression.
 */
#include "records/job_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace zyr::records {
namespace {

// A parse failure is only a non-fatal expectation. The helper then returns a default-constructed
// Value, so one bad case does not stop the rest.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << value.error().display();
  return value ? *value : json::Value();
}

// The seven required keys with no trailing comma; object_with adds a comma only before a non-empty
// extra. For example, object_with(R"("port":0)") gives {…,"enabled":true,"port":0}.
constexpr std::string_view kRequired =
    R"("id":"j1","name":"Nightly","schedule":"0 0 * * * *","source":"/src","destination":"/dst",)"
    R"("protocol":"local","enabled":true)";

std::string object_with(std::string_view extra) {
  std::string text = "{" + std::string(kRequired);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// Mirrors kRequired field by field; changing one without the other breaks every case built on
// them.
JobConfig required_only() {
  JobConfig config;
  config.id = "j1";
  config.name = "Nightly";
  config.schedule = "0 0 * * * *";
  config.source = "/src";
  config.destination = "/dst";
  config.protocol = "local";
  config.enabled = true;
  return config;
}

// Starts from the required-only record and lets a case lambda set just the fields it expects to
// differ.
template <class Change>
JobConfig required_with(Change change) {
  JobConfig config = required_only();
  change(config);
  return config;
}

struct ReadCase {
  std::string label;
  std::string text;
  std::optional<JobConfig> expected;  // nothing: no record
};

TEST(JobConfigTest, ReadsByTheKeyTable) {
  const std::vector<ReadCase> cases = {
      {"required keys only", object_with(""), required_only()},
      {"every optional key null",
       object_with(R"("oneShot":false,"host":null,"port":null,"username":null,"password":null,)"
                   R"("privateKeyPath":null,"compress":null,"compression":"none","compressionLevel":null,)"
                   R"("maxRetries":null,"retryBackoffMs":null,"hooks":null)"),
       required_only()},
      {"every key set",
       object_with(R"("oneShot":true,"host":"h","port":22,"username":"u","password":"p",)"
                   R"("privateKeyPath":"/k","compress":"yes","compression":"zstd","compressionLevel":3,)"
                   R"("maxRetries":5,"retryBackoffMs":1000,"hooks":{"pre_transfer":"x"})"),
       required_with([](JobConfig& c) {
         // Every optional key is set, so each JSON key must reach its own field.
         c.one_shot = true;
         c.host = "h";
         c.port = 22;
         c.username = "u";
         c.password = "p";
         c.private_key_path = "/k";
         c.compress = "yes";
         c.compression = "zstd";
         c.compression_level = 3;
         c.max_retries = 5;
         c.retry_backoff_ms = 1000;
         // hooks keeps any JSON value as parsed, so it is compared with a parsed Value rather than
         // with a typed field.
         c.hooks = parsed(R"({"pre_transfer":"x"})");
       })},
      {"oneShot null", object_with(R"("oneShot":null)"), std::nullopt},
      {"compression null", object_with(R"("compression":null)"), std::nullopt},
      {"port 65535", object_with(R"("port":65535)"), required_with([](JobConfig& c) { c.port = 65535; })},
      {"port 0", object_with(R"("port":0)"), required_with([](JobConfig& c) { c.port = 0; })},
      {"port 70000", object_with(R"("port":70000)"), std::nullopt},
      {"port -1", object_with(R"("port":-1)"), std::nullopt},
      {"port 22.0", object_with(R"("port":22.0)"), std::nullopt},
      {"port 2e1", object_with(R"("port":2e1)"), std::nullopt},
      {"port string", object_with(R"("port":"22")"), std::nullopt},
      {"maxRetries u32 max", object_with(R"("maxRetries":4294967295)"),
       required_with([](JobConfig& c) { c.max_retries = 4294967295u; })},
      {"maxRetries above u32", object_with(R"("maxRetries":4294967296)"), std::nullopt},
      {"compressionLevel negative", object_with(R"("compressionLevel":-1)"), std::nullopt},
      {"retryBackoffMs u64 max", object_with(R"("retryBackoffMs":18446744073709551615)"),
       required_with([](JobConfig& c) { c.retry_backoff_ms = 18446744073709551615u; })},
      {"retryBackoffMs above u64", object_with(R"("retryBackoffMs":18446744073709551616)"), std::nullopt},
      {"one_shot is not oneShot", object_with(R"("one_shot":true)"), required_only()},
      {"extra deeply nested key", object_with(R"("x":{"a":[{"b":[[{"c":null}]]}]})"), required_only()},
      {"hooks string", object_with(R"("hooks":"echo")"),
       required_with([](JobConfig& c) { c.hooks = "echo"; })},
      {"hooks number", object_with(R"("hooks":7)"),
       required_with([](JobConfig& c) { c.hooks = json::Value(json::Number::from_u64(7)); })},
      {"hooks false", object_with(R"("hooks":false)"), required_with([](JobConfig& c) { c.hooks = false; })},
      {"hooks nested", object_with(R"("hooks":{"a":[1,[2,{"b":[]}]],"a":0})"),
       required_with([](JobConfig& c) { c.hooks = parsed(R"({"a":[1,[2,{"b":[]}]],"a":0})"); })},
      {"repeated key keeps the last", object_with(R"("host":5,"host":"h")"),
       required_with([](JobConfig& c) { c.host = "h"; })},
      {"empty texts",
       R"({"id":"","name":"n","schedule":"","source":"","destination":"","protocol":"","enabled":false})",
       required_with([](JobConfig& c) {
         // Empty strings are accepted for the required text keys; only presence and type are
         // checked.
         c.id = c.schedule = c.source = c.destination = c.protocol = "";
         c.name = "n";
         c.enabled = false;
       })},
      {"Name instead of name",
       R"({"id":"j1","Name":"x","schedule":"s","source":"a","destination":"b","protocol":"local","enabled":true})",
       std::nullopt},
      {"enabled as text",
       R"({"id":"j1","name":"x","schedule":"s","source":"a","destination":"b","protocol":"local","enabled":"true"})",
       std::nullopt},
      {"id as number",
       R"({"id":1,"name":"x","schedule":"s","source":"a","destination":"b","protocol":"local","enabled":true})",
       std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"top-level string", R"("job")", std::nullopt},
      {"top-level number", "3", std::nullopt},
      {"top-level boolean", "true", std::nullopt},
      {"array of seven", R"(["j1","Nightly","0 0 * * * *","/src","/dst","local",true])", required_only()},
      {"array of six", R"(["j1","Nightly","0 0 * * * *","/src","/dst","local"])", std::nullopt},
      {"array of eight", R"(["j1","Nightly","0 0 * * * *","/src","/dst","local",true,true])",
       required_with([](JobConfig& c) { c.one_shot = true; })},
      {"array of nineteen",
       R"(["j1","Nightly","0 0 * * * *","/src","/dst","local",true,false,"h",2222,null,null,null,null,)"
       R"("gzip",9,null,null,[1]])",
       required_with([](JobConfig& c) {
         // The nineteen positions are the seven required fields, then oneShot, host, port,
         // username, password, privateKeyPath, compress, compression, compressionLevel,
         // maxRetries, retryBackoffMs and hooks. Seven and eight elements are also accepted, while
         // six and twenty are rejected, as is a number in the `enabled` slot.
         c.host = "h";
         c.port = 2222;
         c.compression = "gzip";
         c.compression_level = 9;
         c.hooks = parsed("[1]");
       })},
      {"array of twenty",
       R"(["j1","Nightly","0 0 * * * *","/src","/dst","local",true,false,null,null,null,null,null,null,)"
       R"("none",null,null,null,null,null])",
       std::nullopt},
      {"array element of the wrong type", R"(["j1","Nightly","0 0 * * * *","/src","/dst","local",1])",
       std::nullopt},
  };
  // SCOPED_TRACE labels any failure with the case name. `before` is a copy, so the last check
  // shows that conversion left the input equal to what was parsed.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    const json::Value value = parsed(c.text);
    const json::Value before = value;
    const auto config = job_config_from_json(value);
    EXPECT_EQ(config, c.expected);
    EXPECT_EQ(value, before);
  }
}

// Each required key is removed from an otherwise valid object; the record must be rejected both
// without it and with it added back.
TEST(JobConfigTest, EveryRequiredKeyIsNeeded) {
  const std::vector<std::string> required = {"id",          "name",     "schedule", "source",
                                             "destination", "protocol", "enabled"};
  for (const std::string& key : required) {
    SCOPED_TRACE(key);
    json::Value value = parsed(object_with(""));
    // `members` refers into `value`, so erasing and pushing members change what
    // job_config_from_json sees.
    json::Object& members = *value.as_object();
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
    // Exactly six members left shows the key was present once and was removed.
    ASSERT_EQ(members.size(), required.size() - 1);
    EXPECT_EQ(job_config_from_json(value), std::nullopt);
    // A default-constructed Value in place of the key must also be rejected.
    members.push_back(json::Member{key, json::Value()});
    EXPECT_EQ(job_config_from_json(value), std::nullopt);
  }
}

// The free default and the default-constructed record must agree on "none".
TEST(JobConfigTest, DefaultCompressionIsNone) {
  EXPECT_EQ(default_compression(), "none");
  EXPECT_EQ(JobConfig{}.compression, "none");
}

}  // namespace
}  // namespace zyr::records
