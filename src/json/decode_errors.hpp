#pragma once
// The fixed texts of decoding errors, shared by every record reader so that
// all of them word a fault the same way. Each builder returns the bare text;
// a text reader adds the position when it wraps the text in an Error.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace zyr::json {

// What a reader found where it wanted something else, as the error texts
// name it: null; boolean `true`; integer `5`; floating point `1.5`;
// string "s" (raw text, no escaping); sequence; map.
class Unexpected {
 public:
  static Unexpected null() { return Unexpected(Kind::Null); }
  static Unexpected boolean(bool value);
  static Unexpected number(const Number& value);
  static Unexpected string(std::string_view value);
  static Unexpected sequence() { return Unexpected(Kind::Array); }
  static Unexpected map() { return Unexpected(Kind::Object); }
  // Describes a whole value without its content (arrays and objects are
  // "sequence" and "map").
  static Unexpected of(const Value& value);

  const std::string& describe() const noexcept { return text_; }

 private:
  explicit Unexpected(Kind kind);
  explicit Unexpected(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "missing field `{}`"
std::string missing_field(std::string_view field);
// "duplicate field `{}`"
std::string duplicate_field(std::string_view field);
// "unknown field `{}`, expected {}" with the known fields as for unknown_variant.
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// "invalid type: {}, expected {}"
std::string invalid_type(const Unexpected& found, std::string_view expected);
// "invalid value: {}, expected {}"
std::string invalid_value(const Unexpected& found, std::string_view expected);
// "invalid length {}, expected {}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{}`, expected {}", the variants each in backquotes:
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", or "there are no variants".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// The expectations of a struct: "struct Name" and "struct Name with N elements"
// ("with 1 element" for one).
std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, std::size_t field_count);

}  // namespace zyr::json
