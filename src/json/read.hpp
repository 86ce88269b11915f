#pragma once
// Typed reads from a Source, one overload per member type, each with the
// expectation its errors name: "a string", "a boolean", "f64", and the
// integer widths "u8" ... "u64", "i8" ... "i64". A record type adds its own
// overload (usually a read_struct call) in its namespace, where argument-
// dependent lookup finds it.
//
// Integers: only a number written without fraction or exponent is one; a
// float is an invalid type, an integer outside the width an invalid value
// ("invalid value: integer `70000`, expected u16").

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/decode_errors.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace zyr::json {

[[nodiscard]] std::expected<void, Error> read(Source& source, std::string& out);
[[nodiscard]] std::expected<void, Error> read(Source& source, bool& out);
// Any number, integers converted.
[[nodiscard]] std::expected<void, Error> read(Source& source, double& out);
// Any value, held whole.
[[nodiscard]] std::expected<void, Error> read(Source& source, Value& out);

// The number at hand when it is an integer; a float or a non-number fails
// with the invalid-type error wanting `expected`.
[[nodiscard]] std::expected<Number, Error> read_integer(Source& source, std::string_view expected);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::expected<void, Error> read(Source& source,
                                                                                           T& out) {
  constexpr std::string_view expected = integer_name<T>();
  auto number = read_integer(source, expected);
  if (!number) return std::unexpected(number.error());
  if constexpr (std::is_unsigned_v<T>) {
    if (auto value = number->as_u64(); value && std::in_range<T>(*value)) {
      out = static_cast<T>(*value);
      return {};
    }
  } else {
    if (auto value = number->as_i64(); value && std::in_range<T>(*value)) {
      out = static_cast<T>(*value);
      return {};
    }
  }
  return std::unexpected(source.error(invalid_value(Unexpected::number(*number), expected)));
}

// Null gives nothing; any other value is read as T.
template <class T>
[[nodiscard]] std::expected<void, Error> read(Source& source, std::optional<T>& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Null) {
    if (auto done = source.null("null"); !done) return done;
    out.reset();
    return {};
  }
  T value{};
  if (auto done = read(source, value); !done) return done;
  out = std::move(value);
  return {};
}

}  // namespace zyr::json
