// libFuzzer entry for the configuration file's reader: the input is the text
// of config.toml. Any input must fail with a message or give a record that
// validates without crashing and whose written TOML form reads back to an
// equal record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/agent_config.hpp"
#include "config/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = zyr::config::agent_config_from_toml(text);
  if (!config) {
    if (config.error().empty()) __builtin_trap();
    return 0;
  }
  [[maybe_unused]] const auto report = zyr::config::validate_config(*config);
  // What TOML held, TOML can hold again: every text read is UTF-8 and every
  // integer within TOML's range.
  const auto written = zyr::config::agent_config_to_toml(*config);
  if (!written) __builtin_trap();
  const auto again = zyr::config::agent_config_from_toml(*written);
  if (!again || !(*again == *config)) __builtin_trap();
  return 0;
}
