// libFuzzer entry for the JSON reader. Any input must either fail with an
// error or give a value whose compact text reads back to an equal value and
// is written again unchanged; a struct read over the same text must agree
// with the parse on success.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/struct_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

struct Probe {
  std::optional<std::string> name;
  std::optional<std::uint16_t> port;
  std::optional<zyr::json::Value> rest;
};

constexpr zyr::json::Field<Probe> kProbeFields[] = {
    zyr::json::field<&Probe::name>("name", zyr::json::Presence::OptionalInObject),
    zyr::json::field<&Probe::port>("port", zyr::json::Presence::Optional),
    zyr::json::field<&Probe::rest>("rest", zyr::json::Presence::Optional),
};
constexpr zyr::json::StructTable<Probe> kProbe{"Probe", kProbeFields};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = zyr::json::parse(text);
  auto probe = zyr::json::struct_from_text(text, kProbe);
  if (!value) {
    // A text that does not parse cannot form a record either.
    if (probe) __builtin_trap();
    return 0;
  }
  const std::string written = zyr::json::to_text(*value);
  auto again = zyr::json::parse(written);
  if (!again || !(*again == *value) || zyr::json::to_text(*again) != written) __builtin_trap();
  if (probe) {
    // Without duplicates the text and value readers see the same members.
    auto from_value = zyr::json::struct_from_value(*value, kProbe, zyr::json::ValueView::DocumentOrder);
    if (!from_value || from_value->name != probe->name || from_value->port != probe->port) __builtin_trap();
  }
  return 0;
}
