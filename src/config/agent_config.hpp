#pragma once
// The agent's settings record, its built-in defaults and its TOML form.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zyr::config {

// The dashboard URL used when the configuration names none: the build setting
// ZYR_DEFAULT_DASHBOARD_URL. Defined in this module's sources so that includers
// need no build setting of their own.
extern const std::string_view kDefaultDashboardUrl;

// The two API-key prefixes that validation expects, in this order.
inline constexpr std::array<std::string_view, 2> kApiKeyPrefixes = {"zyrpk_", "zyrsk_"};

// The [auto_update] table.
struct AutoUpdateConfig {
  std::optional<bool> enabled;                        // consumers fall back to true
  std::optional<std::uint32_t> check_interval_hours;  // consumers fall back to 1
  bool operator==(const AutoUpdateConfig&) const = default;
};

// The settings of config.toml, in the order of the written keys. Only
// app_version is required in a file; an absent key stays absent after loading
// and each consumer applies its own fallback. Texts are kept exactly (no trim).
struct AgentConfig {
  std::optional<std::string> dashboard_url;
  std::optional<std::string> api_key;
  std::optional<std::string> agent_key;
  std::optional<bool> telemetry_enabled;
  std::optional<std::string> machine_id;
  std::optional<std::string> agent_id;
  std::string app_version;
  std::optional<std::uint64_t> bandwidth_limit_mbps;  // megabits per second
  std::optional<std::string> log_level;
  std::optional<AutoUpdateConfig> auto_update;  // written last, as a table
  std::optional<std::uint16_t> receiver_port;
  std::optional<bool> receiver_enabled;
  bool operator==(const AgentConfig&) const = default;
};

// The record used when no configuration file exists: dashboard_url the built-in
// URL, telemetry on, app_version "0.6.1", auto_update on every 1 hour, receiver
// on port 9091 and enabled; everything else absent.
AgentConfig default_agent_config();

// The file's text: one "key = value" line per present root field in record
// order, then (when present) an empty line and the [auto_update] table. Texts
// are TOML basic strings. Fails for a bandwidth_limit_mbps above the largest
// TOML integer ("out-of-range value for u64 type"), for a text that is not
// UTF-8 (TOML cannot hold it) and when memory runs out.
[[nodiscard]] std::expected<std::string, std::string> agent_config_to_toml(const AgentConfig& config);

// Reads a TOML 1.0 document (a leading byte-order mark is ignored). Unknown keys
// and tables are ignored; a known key of the wrong type or out of range, or a
// missing app_version, fails; when several keys are wrong, the one met first in
// the text is reported. The message ends with " at line L column C" when it
// concerns one place in the text.
[[nodiscard]] std::expected<AgentConfig, std::string> agent_config_from_toml(std::string_view text);

}  // namespace zyr::config
