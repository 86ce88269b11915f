/*
 * Checks that write_job_hooks_json emits pre_transfer, post_transfer and on_failure in that order,
 * with null for an absent hook, and that job_hooks_from_json reads each written text back to an
 * equal JobHooks. A second table feeds the reader object and array texts and expects either the
 * hooks or the exact error message, whose line and column mark where reading stopped.
 */
#include "records/job_hooks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zyr::records {
namespace {

struct WriteCase {
  JobHooks hooks;
  std::string text;
};

TEST(JobHooksTest, WritesAllThreeKeysInOrderAndReadsBackEqual) {
  const std::vector<WriteCase> cases = {
      {JobHooks{.pre_transfer = "echo start"},
       R"({"pre_transfer":"echo start","post_transfer":null,"on_failure":null})"},
      {JobHooks{}, R"({"pre_transfer":null,"post_transfer":null,"on_failure":null})"},
      {JobHooks{.post_transfer = "say \"done\" \\ \tnow\n", .on_failure = ""},
       R"({"pre_transfer":null,"post_transfer":"say \"done\" \\ \tnow\n","on_failure":""})"},
      {JobHooks{.on_failure = "notify \xC3\xA9t\xC3\xA9 \xF0\x9F\x94\xA5 a/b \x01"},
       "{\"pre_transfer\":null,\"post_transfer\":null,\"on_failure\":\"notify \xC3\xA9t\xC3\xA9 "
       "\xF0\x9F\x94\xA5 a/b "
       "\\u0001\"}"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = write_job_hooks_json(c.hooks);
    EXPECT_EQ(text, c.text);
    // Reading the written text back closes the round trip; the error is displayed only when that
    // read fails.
    auto back = job_hooks_from_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.hooks);
  }
}

struct ReadCase {
  std::string text;
  std::optional<JobHooks> hooks;  // nothing: the read fails with `message`
  std::string message;
};

TEST(JobHooksTest, ReadsTheObjectAndArrayForms) {
  // Key names match exactly, so Pre_Transfer and a key with a trailing space are skipped like any
  // unknown key, however deeply its value nests. The array form is positional and needs exactly
  // three elements: two fail on length, and a fourth is reported as trailing characters. For the
  // duplicate key the column, 34, is the closing quote of the second pre_transfer.
  const std::vector<ReadCase> cases = {
      {"{}", JobHooks{}, ""},
      {R"({"on_failure":"x","pre_transfer":null})", JobHooks{.on_failure = "x"}, ""},
      {R"({"pre_transfer":"a","extra":{"n":[1,{"m":[]}]},"more":[[],{}]})", JobHooks{.pre_transfer = "a"},
       ""},
      {R"({"Pre_Transfer":"a","post_transfer ":"b"})", JobHooks{}, ""},
      {R"(["a",null,"c"])", JobHooks{.pre_transfer = "a", .on_failure = "c"}, ""},
      {" \t\r\n{\"post_transfer\":\"b\"} \n\t", JobHooks{.post_transfer = "b"}, ""},
      {R"({"pre_transfer":"a","pre_transfer":"b"})", std::nullopt,
       "duplicate field `pre_transfer` at line 1 column 34"},
      {R"({"post_transfer":5})", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"on_failure":true})", std::nullopt,
       "invalid type: boolean `true`, expected a string at line 1 column 18"},
      {R"(["a","b"])", std::nullopt,
       "invalid length 2, expected struct JobHooks with 3 elements at line 1 column 9"},
      {R"(["a","b","c","d"])", std::nullopt, "trailing characters at line 1 column 14"},
      {R"(["a",1,"c"])", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"("echo")", std::nullopt,
       "invalid type: string \"echo\", expected struct JobHooks at line 1 column 6"},
      {"null", std::nullopt, "invalid type: null, expected struct JobHooks at line 1 column 4"},
      {"42", std::nullopt, "invalid type: integer `42`, expected struct JobHooks at line 1 column 2"},
      {"{} x", std::nullopt, "trailing characters at line 1 column 4"},
      {"{},", std::nullopt, "trailing characters at line 1 column 3"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", std::nullopt, "EOF while parsing a value at line 2 column 1"},
      {R"({"pre_transfer":"a",})", std::nullopt, "trailing comma at line 1 column 21"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto hooks = job_hooks_from_json(c.text);
    if (c.hooks) {
      ASSERT_TRUE(hooks.has_value()) << hooks.error().display();
      EXPECT_EQ(*hooks, *c.hooks);
    } else {
      ASSERT_FALSE(hooks.has_value());
      EXPECT_EQ(hooks.error().display(), c.message);
    }
  }
}

}  // namespace
}  // namespace zyr::records
