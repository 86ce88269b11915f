/*
 * Turns a JSON array of trigger objects into TriggerConfig records through a declarative key
 * table: kFields pairs each JSON key with a member and a presence rule, and kTable hands that
 * table to the generic struct reader. The Array overload reserves space, reads the elements in
 * order and stops at the first one that fails, returning only its display text. The Value overload
 * checks that the value is an array and then delegates to it.
 */
#include "records/trigger_config.hpp"

#include <algorithm>

#include "json/decode_errors.hpp"
#include "json/struct_reader.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::records {
namespace {

using json::Presence;

// A bounded first reservation: a list this long needs no further growth, a
// longer one cannot make the first allocation huge. The bound is a fixed part
// of the reader's contract, not derived from sizeof(TriggerConfig): 1 MiB
// spent on records of 400 bytes, rounded down.
constexpr std::size_t kReservedRecords = (std::size_t{1} << 20) / 400;
// Pins the bound: 1048576 / 400 = 2621.44, truncated to 2621, so a change to either number fails
// the build here rather than silently changing the reservation.
static_assert(kReservedRecords == 2621);

// Reads `port` as a signed 32-bit value, so a number such as 70000 or -1 leaves port empty instead
// of failing the whole record; 8080 is stored as is.
std::expected<void, json::Error> read_port(json::Source& source, TriggerConfig& record) {
  std::optional<std::int32_t> port;
  // A read failure goes up unchanged, and record.port keeps whatever it held.
  if (auto done = json::read(source, port); !done) return done;
  // The range check comes before the cast, because the cast alone would wrap 65536 to port 0.
  if (port && *port >= 0 && *port <= 65535) {
    record.port = static_cast<std::uint16_t>(*port);
  } else {
    record.port.reset();
  }
  return {};
}

// The order of these entries is the key-table order that the header documents for the required-key
// check and for the array form.
constexpr json::Field<TriggerConfig> kFields[] = {
    json::field<&TriggerConfig::id>("id", Presence::Required),
    json::field<&TriggerConfig::name>("name", Presence::Required),
    json::field<&TriggerConfig::type>("type", Presence::Optional),
    json::field<&TriggerConfig::status>("status", Presence::Optional),
    json::field<&TriggerConfig::watch_path>("watchPath", Presence::Required),
    json::field<&TriggerConfig::glob_pattern>("globPattern", Presence::Required),
    json::field<&TriggerConfig::recursive>("recursive", Presence::Required),
    json::field<&TriggerConfig::debounce_seconds>("debounceSeconds", Presence::Required),
    json::field<&TriggerConfig::destination>("destination", Presence::Required),
    json::field<&TriggerConfig::protocol>("protocol", Presence::Required),
    json::field<&TriggerConfig::host>("host", Presence::Optional),
    json::Field<TriggerConfig>{"port", Presence::Optional, &read_port},
    json::field<&TriggerConfig::username>("username", Presence::Optional),
    json::field<&TriggerConfig::password>("password", Presence::Optional),
    json::field<&TriggerConfig::private_key_path>("privateKeyPath", Presence::Optional),
    json::field<&TriggerConfig::hooks>("hooks", Presence::Optional),
    json::field<&TriggerConfig::exclude_patterns>("excludePatterns", Presence::Optional),
    json::field<&TriggerConfig::allowed_directories>("allowedDirectories", Presence::Optional),
};
constexpr json::StructTable<TriggerConfig> kTable{"TriggerConfig", kFields};

}  // namespace

std::expected<std::vector<TriggerConfig>, std::string> trigger_configs_from_json(
    const json::Array& elements) {
  // The second lambda supplies the out-of-memory text as the result when an allocation fails while
  // reserving or pushing.
  return or_out_of_memory(
      [&]() -> std::expected<std::vector<TriggerConfig>, std::string> {
        std::vector<TriggerConfig> records;
        // Reserves for the element count, capped at 2621: 100 elements reserve 100, and a million
        // reserve 2621 and grow from there.
        records.reserve(std::min(elements.size(), kReservedRecords));
        for (const json::Value& element : elements) {
          auto record = json::struct_from_value(element, kTable);
          // Records already built are dropped; only the failing element's text is returned,
          // without its index.
          if (!record) return std::unexpected(record.error().display());
          records.push_back(std::move(*record));
        }
        return records;
      },
      [] { return std::unexpected(std::string(json::kOutOfMemory)); });
}

std::expected<std::vector<TriggerConfig>, std::string> trigger_configs_from_json(
    const json::Value& elements) {
  // A null result means the value is not an array; the error names its actual kind against "a
  // sequence".
  const json::Array* array = elements.as_array();
  if (array == nullptr) {
    return std::unexpected(json::invalid_type(json::Unexpected::of(elements), "a sequence"));
  }
  return trigger_configs_from_json(*array);
}

}  // namespace zyr::records
