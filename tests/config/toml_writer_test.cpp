/*
 * Checks agent_config_to_toml, which turns an AgentConfig into TOML text or returns an error
 * string. Set fields are written one per line in record order, and unset optional fields are left
 * out. The auto_update table comes last, after a blank line. Texts are written as basic strings
 * that must read back unchanged through agent_config_from_toml. A bandwidth above the largest
 * signed 64-bit integer, or a text that is not UTF-8, makes the whole write fail.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "config/agent_config.hpp"

namespace zyr::config {
namespace {

// Every field is set, including an empty agent_id, a zero port and false flags. The test below
// uses this to show that empty, zero and false values are still written, unlike unset ones.
AgentConfig full_record() {
  AgentConfig config;
  config.dashboard_url = "https://dash.example:8443/base";
  config.api_key = "zyrpk_0123456789abcdef";
  config.agent_key = "agent-key";
  config.telemetry_enabled = false;
  config.machine_id = "machine-1";
  config.agent_id = "";
  config.app_version = "1.2.3";
  config.bandwidth_limit_mbps = 250;
  config.log_level = "debug";
  config.auto_update = AutoUpdateConfig{.enabled = false, .check_interval_hours = 24};
  config.receiver_port = 0;
  config.receiver_enabled = false;
  return config;
}

TEST(AgentConfigToToml, WritesTheDefaultRecord) {
  const auto text = agent_config_to_toml(default_agent_config());
  ASSERT_TRUE(text.has_value()) << text.error();
  // The default record has no api_key, agent_key, machine_id, agent_id, bandwidth or log level, so
  // none of those lines appear. ZYR_DEFAULT_DASHBOARD_URL is joined by literal concatenation, so
  // it must expand to a string literal.
  EXPECT_EQ(*text, std::string{"dashboard_url = \"" ZYR_DEFAULT_DASHBOARD_URL "\"\n"
                               "telemetry_enabled = true\n"
                               "app_version = \"0.6.1\"\n"
                               "receiver_port = 9091\n"
                               "receiver_enabled = true\n"
                               "\n"
                               "[auto_update]\n"
                               "enabled = true\n"
                               "check_interval_hours = 1\n"});
}

TEST(AgentConfigToToml, WritesEveryFieldInRecordOrderWithTheTableLast) {
  const auto text = agent_config_to_toml(full_record());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "dashboard_url = \"https://dash.example:8443/base\"\n"
            "api_key = \"zyrpk_0123456789abcdef\"\n"
            "agent_key = \"agent-key\"\n"
            "telemetry_enabled = false\n"
            "machine_id = \"machine-1\"\n"
            "agent_id = \"\"\n"
            "app_version = \"1.2.3\"\n"
            "bandwidth_limit_mbps = 250\n"
            "log_level = \"debug\"\n"
            "receiver_port = 0\n"
            "receiver_enabled = false\n"
            "\n"
            "[auto_update]\n"
            "enabled = false\n"
            "check_interval_hours = 24\n");
}

TEST(AgentConfigToToml, WritesTheAutoUpdateTableByWhatItHolds) {
  struct Case {
    const char* name;
    std::optional<AutoUpdateConfig> auto_update;
    std::string expected;
  };
  // An empty AutoUpdateConfig still writes the header with no keys under it, while an absent one
  // writes no table at all. 4294967295, the largest 32-bit unsigned value, is written in full.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "app_version = \"1\"\n"},
      {"both fields absent", AutoUpdateConfig{}, "app_version = \"1\"\n\n[auto_update]\n"},
      {"enabled only", AutoUpdateConfig{.enabled = true},
       "app_version = \"1\"\n\n[auto_update]\nenabled = true\n"},
      {"interval only", AutoUpdateConfig{.check_interval_hours = 4294967295u},
       "app_version = \"1\"\n\n[auto_update]\ncheck_interval_hours = 4294967295\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config;
    config.app_version = "1";
    config.auto_update = c.auto_update;
    const auto text = agent_config_to_toml(config);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(AgentConfigToToml, EscapesTextsAsTomlBasicStrings) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string{"nul\0", 4}, R"("nul\u0000")"},
      {"\x1b[0m\x1f\x7f", R"("\u001B[0m\u001F\u007F")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"  spaces kept  ", R"("  spaces kept  ")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    AgentConfig config;
    // Only app_version is set, so each case writes exactly one line.
    config.app_version = c.value;
    const auto text = agent_config_to_toml(config);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "app_version = " + c.written + "\n");
    // What is written reads back as the same text.
    const auto read = agent_config_from_toml(*text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->app_version, c.value);
  }
}

TEST(AgentConfigToToml, RefusesABandwidthAboveTheLargestTomlInteger) {
  AgentConfig config;
  config.app_version = "1";
  // The limit is inclusive: 2^63 - 1 is written, and anything above it fails.
  config.bandwidth_limit_mbps = 9223372036854775807u;
  const auto largest = agent_config_to_toml(config);
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(*largest, "app_version = \"1\"\nbandwidth_limit_mbps = 9223372036854775807\n");

  // Just past the limit and the very top of the u64 range give the same error text.
  for (const std::uint64_t too_large : {std::uint64_t{9223372036854775808u}, UINT64_MAX}) {
    SCOPED_TRACE(too_large);
    config.bandwidth_limit_mbps = too_large;
    const auto text = agent_config_to_toml(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "out-of-range value for u64 type");
  }
}

TEST(AgentConfigToToml, RefusesATextThatIsNotUtf8) {
  AgentConfig config;
  config.app_version = "1";
  // The error names the field by its TOML key, and no partial text is returned with it.
  config.api_key = "zyrpk_\xff\xfe";
  const auto text = agent_config_to_toml(config);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "the value of `api_key` is not valid UTF-8");
}

}  // namespace
}  // namespace zyr::config
