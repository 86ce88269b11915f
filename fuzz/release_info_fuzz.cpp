// libFuzzer entry for the reader of release-info.json, which the update checks
// fetch from the network. Any input must fail with an error that says where,
// or give a release whose text was valid JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dashboard/release_info.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = zyr::dashboard::release_info_from_json(text);
  if (release && !zyr::json::parse(text)) __builtin_trap();
  if (!release && !release.error().position()) __builtin_trap();
  return 0;
}
