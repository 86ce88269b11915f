#pragma once
// Conversion of one option value by its ValueType, with the parser's reasons.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "cli/definition.hpp"

namespace zyr::cli {

// A converted value; bool serves both flags and Boolean options.
using Value =
    std::variant<bool, std::string, std::filesystem::path, std::uint64_t, std::int32_t, std::int64_t>;

struct ConversionError {
  enum class Kind {
    InvalidUtf8,     // a Text, integer or Boolean value that is not UTF-8
    EmptyValue,      // a Path given as the empty text
    InvalidValue,    // refused, with `reason`
    PossibleValues,  // a Boolean other than "true" or "false"
  };
  Kind kind;
  std::string reason;  // InvalidValue only

  // The parser's problem text for the value `raw` (shown decoded lossily) of
  // the option named `option` ("--port <PORT>"): "invalid UTF-8 was detected
  // in one or more arguments", "a value is required for '{option}' but none
  // was supplied", "invalid value '{raw}' for '{option}': {reason}", "invalid
  // value '{raw}' for '{option}'\n  [possible values: true, false]".
  std::string display(std::string_view raw, std::string_view option) const;
};

// Converts the raw argument bytes `raw` as `type` says. Never throws but for
// std::bad_alloc.
[[nodiscard]] std::expected<Value, ConversionError> convert_value(ValueType type, std::string_view raw);

// Decimal integer reading with the parser's reasons: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in
// target type", "number too small to fit in target type". Digits are read left
// to right and the first fault met decides.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
[[nodiscard]] std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

}  // namespace zyr::cli
