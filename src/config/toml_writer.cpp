/*
 * Serializes an AgentConfig to TOML text: the top-level keys go one per line in a fixed order,
 * unset ones are skipped, and an [auto_update] table follows when it is present. TableWriter
 * appends to a shared output string and records the first text value that is not UTF-8; after that
 * it skips further text values, and the caller checks error() once after all root keys. A
 * bandwidth limit beyond TOML's signed 64-bit range is refused before any output is built. The
 * whole build runs inside or_out_of_memory, with an "out of memory" result as its fallback.
 */
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "config/agent_config.hpp"
#include "util/out_of_memory.hpp"
#include "util/text.hpp"

namespace zyr::config {
namespace {

// The lines of one table, each "key = value\n". A text that TOML cannot hold
// (not UTF-8) makes the whole form fail with `error`.
class TableWriter {
 public:
  explicit TableWriter(std::string& out) : out_(out) {}

  void text(std::string_view key, const std::optional<std::string>& value) {
    // After an error is recorded, later text values are dropped; booleans and integers still
    // append, but the caller then discards the whole output.
    if (!value || error_) return;
    if (!text::is_valid_utf8(*value)) {
      error_ = fmt::format("the value of `{}` is not valid UTF-8", key);
      return;
    }
    begin(key);
    append_basic_string(*value);
    out_ += '\n';
  }

  void boolean(std::string_view key, const std::optional<bool>& value) {
    if (!value) return;
    begin(key);
    out_ += *value ? "true\n" : "false\n";
  }

  template <typename Unsigned>
  void integer(std::string_view key, const std::optional<Unsigned>& value) {
    if (!value) return;
    begin(key);
    // Unsigned values print in decimal; bandwidth_limit_mbps has already been checked to fit a
    // TOML integer.
    out_ += fmt::format("{}\n", *value);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void begin(std::string_view key) {
    out_ += key;
    out_ += " = ";
  }

  // A TOML basic string. Bytes at or above 0x80 are copied as they stand: the
  // caller has checked that they form UTF-8.
  void append_basic_string(std::string_view value) {
    out_ += '"';
    for (const char c : value) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default: {
          const auto byte = static_cast<unsigned char>(c);
          if (byte < 0x20 || byte == 0x7F) {
            out_ += fmt::format("\\u{:04X}", byte);
          } else {
            out_ += c;
          }
        }
      }
    }
    out_ += '"';
  }

  std::string& out_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<std::string, std::string> agent_config_to_toml(const AgentConfig& config) {
  // TOML integers are signed 64-bit, so 9223372036854775807 is the largest limit accepted, and
  // anything from 9223372036854775808 upward is refused.
  constexpr auto kLargestTomlInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (config.bandwidth_limit_mbps && *config.bandwidth_limit_mbps > kLargestTomlInteger) {
    return std::unexpected(std::string{"out-of-range value for u64 type"});
  }
  return or_out_of_memory(
      [&]() -> std::expected<std::string, std::string> {
        std::string out;
        TableWriter root(out);
        root.text("dashboard_url", config.dashboard_url);
        root.text("api_key", config.api_key);
        root.text("agent_key", config.agent_key);
        root.boolean("telemetry_enabled", config.telemetry_enabled);
        root.text("machine_id", config.machine_id);
        root.text("agent_id", config.agent_id);
        // app_version is a plain string and is always written; it is wrapped in an optional only
        // to fit text().
        root.text("app_version", std::optional<std::string>{config.app_version});
        root.integer("bandwidth_limit_mbps", config.bandwidth_limit_mbps);
        root.text("log_level", config.log_level);
        root.integer("receiver_port", config.receiver_port);
        root.boolean("receiver_enabled", config.receiver_enabled);
        if (root.error()) return std::unexpected(*root.error());
        // The table comes last: every key after a table header belongs to it.
        if (config.auto_update) {
          out += "\n[auto_update]\n";
          // This table holds only a boolean and an integer, so its writer can never record an
          // error, and its error is not checked.
          TableWriter table(out);
          table.boolean("enabled", config.auto_update->enabled);
          table.integer("check_interval_hours", config.auto_update->check_interval_hours);
        }
        return out;
      },
      [] { return std::unexpected(std::string{"out of memory"}); });
}

}  // namespace zyr::config
