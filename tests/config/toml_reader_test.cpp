/*
 * Tests agent_config_from_toml, which parses TOML text into an AgentConfig, and
 * agent_config_to_toml, which writes a record back. A failure returns one message string that
 * names the offending value and, where there is one, its line and column, so the tables compare
 * exact texts. The cases cover each field's type and integer range, the forms auto_update may
 * take, the required top-level app_version, syntax errors, the bound of 128 on nesting, a leading
 * byte-order mark, keys the record does not define, and round trips through the writer.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/agent_config.hpp"

namespace zyr::config {
namespace {

// One refused input: a label for the trace, the TOML text and the exact error message expected.
struct FailureCase {
  const char* name;
  std::string text;
  std::string message;
};

TEST(AgentConfigFromToml, RefusesWrongTypesWithTheirPlace) {
  // Columns are 1-based and point at the start of the value. For example, "app_version = " is 14
  // characters, so the 5 sits at column 15. Arrays are reported as "sequence", tables as "map",
  // and dates as "datetime". A [[app_version]] header is a sequence at column 1.
  const std::vector<FailureCase> cases = {
      {"integer for a text", "app_version = 5\n",
       "invalid type: integer `5`, expected a string at line 1 column 15"},
      {"boolean for a text", "app_version = \"1\"\ndashboard_url = true\n",
       "invalid type: boolean `true`, expected a string at line 2 column 17"},
      {"float for a text", "app_version = \"1\"\napi_key = 1.5\n",
       "invalid type: floating point `1.5`, expected a string at line 2 column 11"},
      {"array for a text", "app_version = \"1\"\nagent_key = [1]\n",
       "invalid type: sequence, expected a string at line 2 column 13"},
      {"table for a text", "app_version = \"1\"\nmachine_id = { a = 1 }\n",
       "invalid type: map, expected a string at line 2 column 14"},
      {"date for a text", "app_version = \"1\"\nagent_id = 1979-05-27\n",
       "invalid type: datetime, expected a string at line 2 column 12"},
      {"date-time for a text", "app_version = \"1\"\nlog_level = 1979-05-27T07:32:00Z\n",
       "invalid type: datetime, expected a string at line 2 column 13"},
      {"array of tables for a text", "[[app_version]]\n",
       "invalid type: sequence, expected a string at line 1 column 1"},
      {"string for a boolean", "app_version = \"1\"\ntelemetry_enabled = \"y\\\"es\"\n",
       "invalid type: string \"y\\\"es\", expected a boolean at line 2 column 21"},
      {"integer for a boolean", "app_version = \"1\"\nreceiver_enabled = 1\n",
       "invalid type: integer `1`, expected a boolean at line 2 column 20"},
      {"string for u16", "app_version = \"1\"\nreceiver_port = \"x\"\n",
       "invalid type: string \"x\", expected u16 at line 2 column 17"},
      {"float for u64", "app_version = \"1\"\nbandwidth_limit_mbps = 1.0\n",
       "invalid type: floating point `1.0`, expected u64 at line 2 column 24"},
      {"boolean for u32", "app_version = \"1\"\n[auto_update]\ncheck_interval_hours = false\n",
       "invalid type: boolean `false`, expected u32 at line 3 column 24"},
      {"string for a nested boolean", "app_version = \"1\"\nauto_update.enabled = \"no\"\n",
       "invalid type: string \"no\", expected a boolean at line 2 column 23"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = agent_config_from_toml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
  }
}

TEST(AgentConfigFromToml, RefusesIntegersOutsideTheirField) {
  // A value of the right type but outside its field's range is reported as "invalid value", not
  // "invalid type". In the inline table, "auto_update = { check_interval_hours = " is 39
  // characters, so the -5 is at column 40.
  const std::vector<FailureCase> cases = {
      {"port 70000", "app_version = \"1\"\nreceiver_port = 70000\n",
       "invalid value: integer `70000`, expected u16 at line 2 column 17"},
      {"port 65536", "app_version = \"1\"\nreceiver_port = 65536\n",
       "invalid value: integer `65536`, expected u16 at line 2 column 17"},
      {"negative port", "app_version = \"1\"\nreceiver_port = -1\n",
       "invalid value: integer `-1`, expected u16 at line 2 column 17"},
      {"negative bandwidth", "app_version = \"1\"\nbandwidth_limit_mbps = -1\n",
       "invalid value: integer `-1`, expected u64 at line 2 column 24"},
      {"interval 2^32", "app_version = \"1\"\n[auto_update]\ncheck_interval_hours = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 at line 3 column 24"},
      {"negative interval", "app_version = \"1\"\nauto_update = { check_interval_hours = -5 }\n",
       "invalid value: integer `-5`, expected u32 at line 2 column 40"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = agent_config_from_toml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
  }
}

TEST(AgentConfigFromToml, ReadsTheLimitsOfEachIntegerField) {
  // Each field reads its largest value. The bandwidth is capped at 2^63-1 because TOML integers
  // are signed 64-bit. Zero is accepted for the port and the bandwidth, because refusing a zero
  // bandwidth is left to validation.
  const auto config = agent_config_from_toml(
      "app_version = \"1\"\n"
      "receiver_port = 65535\n"
      "bandwidth_limit_mbps = 9223372036854775807\n"
      "[auto_update]\n"
      "check_interval_hours = 4294967295\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->receiver_port, std::uint16_t{65535});
  EXPECT_EQ(config->bandwidth_limit_mbps, std::uint64_t{9223372036854775807u});
  EXPECT_EQ(config->auto_update, (AutoUpdateConfig{.check_interval_hours = 4294967295u}));

  const auto zeros =
      agent_config_from_toml("app_version = \"1\"\nreceiver_port = 0\nbandwidth_limit_mbps = 0\n");
  ASSERT_TRUE(zeros.has_value()) << zeros.error();
  EXPECT_EQ(zeros->receiver_port, std::uint16_t{0});
  EXPECT_EQ(zeros->bandwidth_limit_mbps, std::uint64_t{0});
}

TEST(AgentConfigFromToml, ReadsAutoUpdateInEveryForm) {
  struct Case {
    const char* name;
    std::string text;
    AutoUpdateConfig expected;
  };
  // A table, an inline table and dotted keys all fill the same fields, and unknown keys or
  // sub-tables inside are ignored. An array fills enabled and then check_interval_hours by
  // position, and any third element is ignored whatever its type. An empty table gives a default
  // AutoUpdateConfig.
  const std::vector<Case> cases = {
      {"table section",
       "app_version = \"1\"\n[auto_update]\nenabled = false\ncheck_interval_hours = 6\nother = \"x\"\n",
       {.enabled = false, .check_interval_hours = 6}},
      {"inline table",
       "app_version = \"1\"\nauto_update = { enabled = true, check_interval_hours = 2 }\n",
       {.enabled = true, .check_interval_hours = 2}},
      {"dotted keys",
       "auto_update.enabled = false\napp_version = \"1\"\nauto_update.check_interval_hours = 3\n",
       {.enabled = false, .check_interval_hours = 3}},
      {"empty table", "app_version = \"1\"\n[auto_update]\n", {}},
      {"sub-table only", "app_version = \"1\"\n[auto_update.extra]\nx = 1\n", {}},
      {"array of two",
       "app_version = \"1\"\nauto_update = [false, 6]\n",
       {.enabled = false, .check_interval_hours = 6}},
      {"array of three",
       "app_version = \"1\"\nauto_update = [true, 6, 9]\n",
       {.enabled = true, .check_interval_hours = 6}},
      {"array with an ignored third of any type",
       "app_version = \"1\"\nauto_update = [true, 6, \"x\"]\n",
       {.enabled = true, .check_interval_hours = 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = agent_config_from_toml(c.text);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->auto_update, c.expected);
  }
}

TEST(AgentConfigFromToml, RefusesOtherAutoUpdateValues) {
  // An array needs at least two elements, and a shorter one is refused by length at the array's
  // column. A wrong element is reported at its own column. A string or a boolean is not accepted
  // as the struct.
  const std::vector<FailureCase> cases = {
      {"array of one", "app_version = \"1\"\nauto_update = [true]\n",
       "invalid length 1, expected struct AutoUpdateConfig with 2 elements at line 2 column 15"},
      {"empty array", "app_version = \"1\"\nauto_update = []\n",
       "invalid length 0, expected struct AutoUpdateConfig with 2 elements at line 2 column 15"},
      {"array with a wrong first element", "app_version = \"1\"\nauto_update = [\"x\"]\n",
       "invalid type: string \"x\", expected a boolean at line 2 column 16"},
      {"array with a wrong second element", "app_version = \"1\"\nauto_update = [true, -6]\n",
       "invalid value: integer `-6`, expected u32 at line 2 column 22"},
      {"string", "app_version = \"1\"\nauto_update = \"x\"\n",
       "invalid type: string \"x\", expected struct AutoUpdateConfig at line 2 column 15"},
      {"boolean", "app_version = \"1\"\nauto_update = true\n",
       "invalid type: boolean `true`, expected struct AutoUpdateConfig at line 2 column 15"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = agent_config_from_toml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
  }
}

TEST(AgentConfigFromToml, RequiresAppVersionSpelledExactly) {
  // app_version must be a top-level key spelled in lower case. The same key inside a table, or
  // with other capitals, does not count.
  const std::vector<FailureCase> cases = {
      {"empty document", "", "missing field `app_version`"},
      {"comment only", "# nothing\n", "missing field `app_version`"},
      {"other case", "App_Version = \"1\"\n", "missing field `app_version`"},
      {"inside a table", "[auto_update]\napp_version = \"1\"\n", "missing field `app_version`"},
      {"byte-order mark alone", "\xEF\xBB\xBF", "missing field `app_version`"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = agent_config_from_toml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
  }
}

TEST(AgentConfigFromToml, ReportsTheFirstWrongValueInTheText) {
  // receiver_port comes after api_key in the record but first in the text.
  const auto config = agent_config_from_toml("receiver_port = 70000\napi_key = 5\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "invalid value: integer `70000`, expected u16 at line 1 column 17");

  // A wrong type wins over the missing app_version.
  const auto missing = agent_config_from_toml("receiver_port = \"x\"\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "invalid type: string \"x\", expected u16 at line 1 column 17");
}

TEST(AgentConfigFromToml, ReportsSyntaxErrorsWithTheirPlace) {
  // Errors from the TOML parser itself start with "Error while parsing". A repeated key is refused
  // where its second value starts. 18446744073709551615 does not fit a signed 64-bit integer, so
  // the parser refuses it before the field's own check runs.
  const std::vector<FailureCase> cases = {
      {"value missing", "app_version = \"1\"\nlog_level =\n",
       "Error while parsing key-value pair: expected value, saw '\\n' at line 2 column 12"},
      {"duplicate key", "app_version = \"1\"\napp_version = \"2\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'app_version' at line 2 column "
       "15"},
      {"integer beyond 64 bits", "app_version = \"1\"\nbandwidth_limit_mbps = 18446744073709551615\n",
       "Error while parsing decimal integer: '18446744073709551615' is not representable in 64 bits at line "
       "2 "
       "column 44"},
      {"invalid UTF-8", "app_version = \"\xff\"\n", "Encountered invalid utf-8 sequence at line 1 column 15"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = agent_config_from_toml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
  }
}

// `count` copies of `part` joined by `separator`.
std::string joined(std::string_view part, std::size_t count, std::string_view separator = ".") {
  // For example, joined("a", 3) gives "a.a.a", and a count of 0 gives an empty string.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += part;
  }
  return text;
}

TEST(AgentConfigFromToml, RefusesKeysAndValuesNestedTooDeeply) {
  const std::string deep_arrays = std::string(5000, '[') + std::string(5000, ']');
  // Dotted keys are bounded at 128 parts in a plain key, in table and array-of-tables headers and
  // inside inline tables. A quoted part that contains dots counts as one part. For the arrays, "a
  // = " takes four columns, so bracket n is at column 4+n and the 129th is at column 133. In the
  // last case the inner key starts at column 209, after the 5-column "x = {", the 199-character
  // first key and " = {".
  const std::vector<FailureCase> cases = {
      {"dotted key", joined("a", 50000) + " = 1\n", "dotted key of more than 128 parts at line 1 column 1"},
      {"table header after a multi-line string",
       "app_version = \"\"\"\n.\n\"\"\"\n[" + joined("a", 50000) + "]\n",
       "dotted key of more than 128 parts at line 4 column 2"},
      {"array-of-tables header", "[[" + joined("a", 129) + "]]\n",
       "dotted key of more than 128 parts at line 1 column 3"},
      {"quoted parts holding dots, spaced dots", joined("\"a.b\"", 129, " . ") + " = 1\n",
       "dotted key of more than 128 parts at line 1 column 1"},
      {"key in an inline table", "x = { " + joined("a", 129) + " = 1 }\n",
       "dotted key of more than 128 parts at line 1 column 7"},
      {"arrays", "a = " + deep_arrays + "\n", "value nested more than 128 levels deep at line 1 column 133"},
      {"inline tables under dotted keys", "x = {" + joined("b", 100) + " = {" + joined("b", 100) + " = 1}}\n",
       "value nested more than 128 levels deep at line 1 column 209"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = agent_config_from_toml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
  }
}

TEST(AgentConfigFromToml, ReadsKeysAndValuesNestedUpToTheBound) {
  const std::string dots(500, '.');
  // Exactly 128 parts or levels are accepted. Dots inside strings, comments, floats and times do
  // not count as key separators.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"dotted key", joined("a", 128) + " = 1\n"},
      {"table header", "[" + joined("a", 128) + "]\n"},
      {"dots in strings and comments", "s = \"\\\"" + dots + "\"\n# " + dots + "\nl = '" + dots +
                                           "'\nm = \"\"\"\n" + dots + "\"\"\"\"\nn = '''" + dots + "''''\n"},
      {"floats and times",
       "f = [1.5, -2.5e3, 0.5]\nt = 1979-05-27T07:32:00.999Z\nd = 1979-05-27 07:32:00.5\n"},
      {"arrays", "a = " + std::string(128, '[') + std::string(128, ']') + "\n"},
      {"inline tables under dotted keys", "x = {" + joined("b", 60) + " = {" + joined("b", 60) + " = 1}}\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto config = agent_config_from_toml("app_version = \"1\"\n" + text);
    ASSERT_TRUE(config.has_value()) << config.error();
  }
}

TEST(AgentConfigFromToml, IgnoresALeadingByteOrderMark) {
  // The mark is skipped before parsing, and columns are counted from the first character after it.
  const auto config = agent_config_from_toml(
      "\xEF\xBB\xBF"
      "app_version = \"1\"\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->app_version, "1");

  // Columns count from after the mark.
  const auto wrong = agent_config_from_toml(
      "\xEF\xBB\xBF"
      "app_version = 5\n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected a string at line 1 column 15");
}

TEST(AgentConfigFromToml, IgnoresKeysAndTablesItDoesNotDefine) {
  // Unknown keys, a differently cased app_version, other tables and arrays of tables are skipped,
  // even when they hold a name that matches a field. The result is a default-built AgentConfig
  // with only app_version set.
  const auto config = agent_config_from_toml(
      "# a comment\n"
      "app_version = \"1\"\n"
      "App_Version = 5\n"
      "unknown = [1, \"mixed\", { a = 1 }]\n"
      "[other]\n"
      "receiver_port = \"not ours\"\n"
      "[[many]]\n"
      "x = 1\n"
      "[[many]]\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  AgentConfig expected;
  expected.app_version = "1";
  EXPECT_EQ(*config, expected);
}

TEST(AgentConfigFromToml, ReadsEveryFieldAndKeepsTextsAsTheyStand) {
  const auto config = agent_config_from_toml(
      "receiver_enabled = false\n"
      "dashboard_url = \" http://x \"\n"
      "api_key = 'literal \\ key'\n"
      "agent_key = \"\"\n"
      "telemetry_enabled = true\n"
      "machine_id = \"caf\\u00e9\"\n"
      "agent_id = \"\"\"multi\nline\"\"\"\n"
      "app_version = \"2.0\"\n"
      "bandwidth_limit_mbps = 1_000\n"
      "log_level = \"INFO\"\n"
      "receiver_port = 0x1F90\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  AgentConfig expected;
  expected.dashboard_url = " http://x ";
  expected.api_key = "literal \\ key";
  expected.agent_key = "";
  expected.telemetry_enabled = true;
  expected.machine_id = "caf\xc3\xa9";
  expected.agent_id = "multi\nline";
  expected.app_version = "2.0";
  expected.bandwidth_limit_mbps = 1000;
  expected.log_level = "INFO";
  expected.receiver_port = 8080;
  expected.receiver_enabled = false;
  EXPECT_EQ(*config, expected);
}

TEST(AgentConfigFromToml, ReadsBackWhatTheWriterWrites) {
  // The full record puts quotes, a backslash, a tab, control bytes and 2^63-1 through the writer.
  // bare has an empty app_version, and empty_table has a present but empty auto_update.
  AgentConfig full;
  full.dashboard_url = "https://d.example";
  full.api_key = "zyrsk_\"quoted\"\\\t";
  full.agent_key = "k";
  full.telemetry_enabled = false;
  full.machine_id = "\x7f\x01";
  full.agent_id = "id";
  full.app_version = "9";
  full.bandwidth_limit_mbps = 9223372036854775807u;
  full.log_level = "trace";
  full.auto_update = AutoUpdateConfig{.enabled = true};
  full.receiver_port = 65535;
  full.receiver_enabled = true;
  AgentConfig bare;
  bare.app_version = "";
  AgentConfig empty_table;
  empty_table.app_version = "1";
  empty_table.auto_update = AutoUpdateConfig{};

  // Every record must come back equal after one write and one read, which shows that the writer
  // escapes what the reader unescapes.
  for (const AgentConfig& record : {default_agent_config(), full, bare, empty_table}) {
    const auto text = agent_config_to_toml(record);
    ASSERT_TRUE(text.has_value()) << text.error();
    SCOPED_TRACE(*text);
    const auto read = agent_config_from_toml(*text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, record);
  }
}

}  // namespace
}  // namespace zyr::config
