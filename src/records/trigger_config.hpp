#pragma once
// TriggerConfig: one file trigger as the dashboard lists it for this agent.
// Read only, from JSON values, by key (camelCase keys) or by position.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace zyr::records {

// Members in key-table order, which is also the order of the array form.
struct TriggerConfig {
  std::string id;                     // required
  std::string name;                   // required
  std::string type;                   // empty when absent
  std::string status;                 // empty when absent
  std::string watch_path;             // `watchPath`, required
  std::string glob_pattern;           // `globPattern`, required
  bool recursive = false;             // required
  std::int32_t debounce_seconds = 0;  // `debounceSeconds`, required, may be negative
  std::string destination;            // required
  std::string protocol;               // required
  std::optional<std::string> host;
  // Read as a signed 32-bit integer; a value outside 0-65535 is kept as
  // absent rather than narrowed into some other port.
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;     // `privateKeyPath`
  std::optional<json::Value> hooks;                // any non-null value, held whole
  std::optional<json::Value> exclude_patterns;     // `excludePatterns`, likewise
  std::optional<json::Value> allowed_directories;  // `allowedDirectories`, likewise
  bool operator==(const TriggerConfig&) const = default;
};

// One record per element, in order, or the error text of the first element
// that forms none ("missing field `{}`", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "invalid length {}, expected {}"; no
// position). Object members are taken in ascending byte order of their keys,
// a repeated key with its last value; the required keys are checked after
// them in key-table order. Arrays give 10 to 18 elements.
[[nodiscard]] std::expected<std::vector<TriggerConfig>, std::string> trigger_configs_from_json(
    const json::Array& elements);

// The same over a JSON array value; any other value fails with
// "invalid type: {}, expected a sequence".
[[nodiscard]] std::expected<std::vector<TriggerConfig>, std::string> trigger_configs_from_json(
    const json::Value& elements);

}  // namespace zyr::records
