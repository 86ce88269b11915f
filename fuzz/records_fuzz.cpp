// libFuzzer entry for the shared records read from JSON: a job as the
// dashboard lists it, a trigger list, and a job's hooks as stored. The input
// is one JSON text read as each of them. Every reader must give its record or
// an error, and hooks must read back from their written form unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"
#include "records/job_config.hpp"
#include "records/job_hooks.hpp"
#include "records/trigger_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hooks = zyr::records::job_hooks_from_json(text);
  if (hooks) {
    const auto again = zyr::records::job_hooks_from_json(zyr::records::write_job_hooks_json(*hooks));
    if (!again || *again != *hooks) __builtin_trap();
  }
  const auto value = zyr::json::parse(text);
  if (!value) return 0;
  [[maybe_unused]] const auto job = zyr::records::job_config_from_json(*value);
  const auto triggers = zyr::records::trigger_configs_from_json(*value);
  if (!triggers && triggers.error().empty()) __builtin_trap();
  return 0;
}
