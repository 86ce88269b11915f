/*
 * Turns a TOML text into an AgentConfig. The text first passes check_toml_nesting, then toml++
 * parses it into a table, and decode reads each known key with a typed reader that yields nothing
 * for an absent key, the value, or a Failure carrying the node's source position. FirstFailure
 * gathers those results so that the reported failure is the one earliest in the text, and a
 * missing app_version is reported only after every field has been read. Nesting failures, decoding
 * failures, toml++ parse errors and standard exceptions all end as one message string.
 */
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/agent_config.hpp"
#include "config/toml_nesting.hpp"
#include "util/text.hpp"

namespace zyr::config {
namespace {

// Why a document does not map onto the record, and where.
struct Failure {
  std::string message;
  toml::source_position where;  // line 0: no single place

  std::string display() const {
    // A toml::source_position tests false when its line is zero, so a failure with no place, such
    // as the missing app_version, prints without a position.
    if (!where) return message;
    return fmt::format("{} at line {} column {}", message, where.line, where.column);
  }
};

// A field reader's result: an empty optional when the key is absent, the value when it has the
// right type, or the Failure that stopped it.
template <typename T>
using Read = std::expected<std::optional<T>, Failure>;

// Keeps the failure that comes first in the text, so that the report does not
// depend on the order in which the fields are examined.
class FirstFailure {
 public:
  template <typename T>
  void take(Read<T> read, std::optional<T>& field) {
    // A successful read overwrites the field, even when it holds nothing; a failed read leaves the
    // field as it was.
    if (read) {
      field = std::move(*read);
    } else {
      offer(std::move(read.error()));
    }
  }

  void offer(Failure failure) {
    if (!first_ || std::tie(failure.where.line, failure.where.column) <
                       std::tie(first_->where.line, first_->where.column)) {
      first_ = std::move(failure);
    }
  }

  const std::optional<Failure>& first() const { return first_; }

 private:
  std::optional<Failure> first_;
};

// Rust's float forms: an integral value keeps ".0"; no exponent for the usual
// magnitudes.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // fmt's shortest form prints 3.0 as "3", so ".0" is appended to make "3.0"; "1.5" and "1e+300"
  // already hold a dot or an exponent and are kept.
  std::string digits = fmt::format("{}", value);
  if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
  return digits;
}

// The value as an "invalid type" message names it.
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + text::quote_debug(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::none:
      break;
  }
  return "unit";
}

Failure invalid_type(const toml::node& node, std::string_view expected) {
  // The position is where the offending node starts, which is what FirstFailure orders by.
  return Failure{fmt::format("invalid type: {}, expected {}", found(node), expected), node.source().begin};
}

Read<std::string> read_text(const toml::node* node) {
  // A null node means the key is absent. That is a success holding nothing, so the field stays
  // unset.
  if (node == nullptr) return std::nullopt;
  if (const auto* value = node->as_string()) return value->get();
  return std::unexpected(invalid_type(*node, "a string"));
}

Read<bool> read_boolean(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (const auto* value = node->as_boolean()) return value->get();
  return std::unexpected(invalid_type(*node, "a boolean"));
}

template <typename Unsigned>
Read<Unsigned> read_unsigned(const toml::node* node, std::string_view type_name) {
  if (node == nullptr) return std::nullopt;
  const auto* value = node->as_integer();
  if (value == nullptr) return std::unexpected(invalid_type(*node, type_name));
  const std::int64_t number = value->get();
  // The sign is tested before the cast, so a negative number is not wrapped to a huge unsigned
  // one. For example, receiver_port = 70000 exceeds 65535 and gives "invalid value: integer
  // `70000`, expected u16", while a string there gives the "invalid type" message instead.
  if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected(Failure{fmt::format("invalid value: integer `{}`, expected {}", number, type_name),
                                   node->source().begin});
  }
  return static_cast<Unsigned>(number);
}

Read<std::uint32_t> read_interval(const toml::node* node) {
  return read_unsigned<std::uint32_t>(node, "u32");
}

// The table form names the fields; the array form gives them by position,
// `enabled` first, and must hold both (further elements are ignored).
Read<AutoUpdateConfig> read_auto_update(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  AutoUpdateConfig config;
  // Both keys are optional in the table form, and the earlier failure of the two by position is
  // kept.
  if (const auto* table = node->as_table()) {
    FirstFailure failure;
    failure.take(read_boolean(table->get("enabled")), config.enabled);
    failure.take(read_interval(table->get("check_interval_hours")), config.check_interval_hours);
    if (failure.first()) return std::unexpected(*failure.first());
    return config;
  }
  if (const auto* array = node->as_array()) {
    // The message reports the array's actual size: [true] gives "invalid length 1, expected struct
    // AutoUpdateConfig with 2 elements".
    const auto too_short = [&] {
      return Failure{
          fmt::format("invalid length {}, expected struct AutoUpdateConfig with 2 elements", array->size()),
          node->source().begin};
    };
    if (array->empty()) return std::unexpected(too_short());
    // The first element's type is checked before the length, so [1] fails as an invalid type
    // rather than as too short.
    auto enabled = read_boolean(array->get(0));
    if (!enabled) return std::unexpected(enabled.error());
    if (array->size() < 2) return std::unexpected(too_short());
    auto interval = read_interval(array->get(1));
    if (!interval) return std::unexpected(interval.error());
    config.enabled = *enabled;
    config.check_interval_hours = *interval;
    return config;
  }
  return std::unexpected(invalid_type(*node, "struct AutoUpdateConfig"));
}

// Every field is read even after one fails, so that FirstFailure can pick the earliest.
// app_version is the one required key, and its absence is reported only when no field has failed.
std::expected<AgentConfig, Failure> decode(const toml::table& root) {
  AgentConfig config;
  FirstFailure failure;
  failure.take(read_text(root.get("dashboard_url")), config.dashboard_url);
  failure.take(read_text(root.get("api_key")), config.api_key);
  failure.take(read_text(root.get("agent_key")), config.agent_key);
  failure.take(read_boolean(root.get("telemetry_enabled")), config.telemetry_enabled);
  failure.take(read_text(root.get("machine_id")), config.machine_id);
  failure.take(read_text(root.get("agent_id")), config.agent_id);
  // config.app_version is not optional, so the read lands in a local first and is moved in once it
  // is known to be present.
  std::optional<std::string> app_version;
  failure.take(read_text(root.get("app_version")), app_version);
  failure.take(read_unsigned<std::uint64_t>(root.get("bandwidth_limit_mbps"), "u64"),
               config.bandwidth_limit_mbps);
  failure.take(read_text(root.get("log_level")), config.log_level);
  failure.take(read_auto_update(root.get("auto_update")), config.auto_update);
  failure.take(read_unsigned<std::uint16_t>(root.get("receiver_port"), "u16"), config.receiver_port);
  failure.take(read_boolean(root.get("receiver_enabled")), config.receiver_enabled);
  if (failure.first()) return std::unexpected(*failure.first());
  if (!app_version) return std::unexpected(Failure{"missing field `app_version`", {}});
  config.app_version = std::move(*app_version);
  return config;
}

}  // namespace

std::expected<AgentConfig, std::string> agent_config_from_toml(std::string_view text) {
  // toml++ skips a leading byte-order mark itself and reports columns after it.
  try {
    // The nesting message already ends in "at line L column C" form, so it is returned unchanged.
    if (auto bounded = check_toml_nesting(text); !bounded) return std::unexpected(std::move(bounded.error()));
    const toml::table root = toml::parse(text);
    auto config = decode(root);
    if (!config) return std::unexpected(config.error().display());
    return std::move(*config);
  } catch (const toml::parse_error& error) {
    // A malformed text arrives as toml::parse_error and gets the same message-at-position form as
    // decoding failures.
    return std::unexpected(Failure{std::string{error.description()}, error.source().begin}.display());
  } catch (const std::bad_alloc&) {
    // bad_alloc is caught before the general std::exception, so exhausted memory gives a fixed
    // message rather than the exception's text.
    return std::unexpected(std::string{"out of memory"});
  } catch (const std::exception& error) {
    return std::unexpected(std::string{error.what()});
  }
}

}  // namespace zyr::config
