// libFuzzer entry for the semantic-version parser. Any input must either fail
// with a non-empty reason or give a version whose canonical text is the input
// itself and which compares equal to itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto version = zyr::semver::parse(text);
  if (!version) {
    if (version.error().empty()) __builtin_trap();
    return 0;
  }
  if (zyr::semver::to_string(*version) != text) __builtin_trap();
  if (zyr::semver::compare(*version, *version) != 0) __builtin_trap();
  if (zyr::semver::compare_precedence(*version, *version) != 0) __builtin_trap();
  return 0;
}
