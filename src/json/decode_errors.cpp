/*
 * Builds the fixed English texts of decoding errors and the descriptions of unexpected values that
 * they quote. Each builder formats its arguments into one string with fmt. Unexpected fixes its
 * description when it is constructed, and describe only returns it.
 */
#include "json/decode_errors.hpp"

#include <fmt/format.h>

namespace zyr::json {
namespace {

// Wraps each name in backquotes. Zero names give `none`, one gives `a`, two give `a` or `b`, and
// three or more give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

}  // namespace

// Only the kinds without content get a text here. Bool, Number and String are built through the
// string constructor by their own factories, so their cases leave the text empty.
Unexpected::Unexpected(Kind kind) {
  switch (kind) {
    case Kind::Null:
      text_ = "null";
      break;
    case Kind::Array:
      text_ = "sequence";
      break;
    case Kind::Object:
      text_ = "map";
      break;
    case Kind::Bool:
    case Kind::Number:
    case Kind::String:
      break;
  }
}

Unexpected Unexpected::boolean(bool value) {
  return Unexpected(fmt::format("boolean `{}`", value ? "true" : "false"));
}

Unexpected Unexpected::number(const Number& value) {
  // is_integer picks the word: 5 gives "integer `5`" and 1.5 gives "floating point `1.5`", using
  // the number's own to_string.
  const char* word = value.is_integer() ? "integer" : "floating point";
  return Unexpected(fmt::format("{} `{}`", word, value.to_string()));
}

Unexpected Unexpected::string(std::string_view value) {
  // The value is inserted raw, with any quotes or control characters it holds.
  return Unexpected(fmt::format("string \"{}\"", value));
}

Unexpected Unexpected::of(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return boolean(*value.as_bool());
    case Kind::Number:
      return number(*value.as_number());
    case Kind::String:
      return string(*value.as_string());
    case Kind::Array:
      return sequence();
    case Kind::Object:
      return map();
  }
  // Reached only for a kind outside the six enumerators, and it falls back to null.
  return null();
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected, "there are no fields"));
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.describe(), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected, "there are no variants"));
}

std::string struct_expectation(std::string_view name) {
  return fmt::format("struct {}", name);
}

std::string struct_length_expectation(std::string_view name, std::size_t field_count) {
  // Picks the plural suffix: 1 gives "with 1 element", and 0 or 3 give "with 0 elements" or "with
  // 3 elements".
  return fmt::format("struct {} with {} element{}", name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace zyr::json
