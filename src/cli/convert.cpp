/*
 * Converts one raw option argument into a typed Value. convert_value checks UTF-8 first (paths are
 * exempt), then picks a parser by ValueType. The decimal readers parse_u64 and parse_i64 detect
 * overflow before it happens and return fixed reason texts. convert_value wraps those reasons as
 * InvalidValue errors, which display later formats with the raw argument and the option name.
 */
#include "cli/convert.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zyr::cli {
namespace {

// Reason texts, returned unchanged by the readers and placed by display after the colon.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::unexpected<ConversionError> invalid(std::string reason) {
  return std::unexpected(ConversionError{ConversionError::Kind::InvalidValue, std::move(reason)});
}

std::unexpected<ConversionError> failure(ConversionError::Kind kind) {
  return std::unexpected(ConversionError{kind, {}});
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  // A lone sign is not treated as empty: "+" gives the invalid-digit reason.
  if (text.empty()) return std::unexpected(kInvalidDigit);
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying: value*10+digit exceeds the maximum exactly when value >
    // (max-digit)/10 in integer division. For 18446744073709551615, the final 5 passes because
    // value 1844674407370955161 equals (max-5)/10. For ...616, (max-6)/10 is 1844674407370955160,
    // so the same value fails.
    if (value > (kMax - digit) / 10) return std::unexpected(kTooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(kInvalidDigit);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const std::int64_t digit = c - '0';
    // Negative numbers accumulate downwards so that the minimum is reachable.
    if (negative) {
      // Integer division truncates toward zero, so this tests value*10-digit >= kMin exactly. For
      // -9223372036854775808, before the last 8 value is -922337203685477580, which equals
      // (kMin+8)/10, so it passes and reaches kMin.
      if (value < (kMin + digit) / 10) return std::unexpected(kTooSmall);
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return std::unexpected(kTooLarge);
      value = value * 10 + digit;
    }
  }
  return value;
}

std::string ConversionError::display(std::string_view raw, std::string_view option) const {
  switch (kind) {
    case Kind::InvalidUtf8:
      return "invalid UTF-8 was detected in one or more arguments";
    case Kind::EmptyValue:
      return fmt::format("a value is required for '{}' but none was supplied", option);
    case Kind::InvalidValue:
      return fmt::format("invalid value '{}' for '{}': {}", text::decode_utf8_lossy(raw), option, reason);
    case Kind::PossibleValues:
      return fmt::format("invalid value '{}' for '{}'\n  [possible values: true, false]",
                         text::decode_utf8_lossy(raw), option);
  }
  return {};
}

std::expected<Value, ConversionError> convert_value(ValueType type, std::string_view raw) {
  using Kind = ConversionError::Kind;
  // A path need not be text; every other type must be.
  if (type != ValueType::Path && !text::is_valid_utf8(raw)) return failure(Kind::InvalidUtf8);
  switch (type) {
    case ValueType::Path:
      // Only the empty path is refused; any other bytes, valid UTF-8 or not, become a path.
      if (raw.empty()) return failure(Kind::EmptyValue);
      return Value{std::filesystem::path(std::string(raw))};
    case ValueType::Text:
      return Value{std::string(raw)};
    case ValueType::UnsignedInt64: {
      auto parsed = parse_u64(raw);
      if (!parsed) return invalid(std::move(parsed.error()));
      return Value{*parsed};
    }
    case ValueType::SignedInt32: {
      auto parsed = parse_i64(raw);
      if (!parsed) return invalid(std::move(parsed.error()));
      // The value is read as 64-bit first, so 3000000000 gets the range reason "3000000000 is not
      // in -2147483648..=2147483647" rather than an overflow one.
      if (*parsed < std::numeric_limits<std::int32_t>::min() ||
          *parsed > std::numeric_limits<std::int32_t>::max()) {
        return invalid(fmt::format("{} is not in {}..={}", *parsed, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()));
      }
      return Value{static_cast<std::int32_t>(*parsed)};
    }
    case ValueType::SignedInt64: {
      auto parsed = parse_i64(raw);
      if (!parsed) return invalid(std::move(parsed.error()));
      return Value{*parsed};
    }
    case ValueType::Boolean:
      // Only the exact lowercase words pass; "True" or "1" gives PossibleValues.
      if (raw == "true") return Value{true};
      if (raw == "false") return Value{false};
      return failure(Kind::PossibleValues);
  }
  return failure(Kind::InvalidValue);  // not reached: the switch covers every type
}

}  // namespace zyr::cli
