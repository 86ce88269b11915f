// libFuzzer entry for the ZYR_LOG directive parser. Any value must either be
// refused with a reason or give a filter that answers for any level and target;
// reading the same bytes from the environment reports an "Ignoring" line only
// for a value the parser refused.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zyr::log::Level;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = zyr::log::Filter::parse(text);
  if (!filter) {
    if (filter.error().empty()) __builtin_trap();
  } else {
    for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      static_cast<void>(filter->admits(level, "zyr_agent_cli"));
      static_cast<void>(filter->admits(level, text));
      static_cast<void>(filter->admits(level, ""));
    }
  }
  const auto settings = zyr::log::settings_from_environment(text, std::nullopt);
  if (settings.ignoring_line && (filter || !settings.ignoring_line->starts_with("Ignoring ZYR_LOG")))
    __builtin_trap();
  return 0;
}
