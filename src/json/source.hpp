#pragma once
// Source: one stream of JSON values to decode, read from a text (Reader) or
// from a parsed Value (ValueSource). Record readers are written once against
// this interface and so behave alike over both, except where the two differ
// by design: a text source reports positions and sees an object's members in
// document order with duplicates; a value source sees them as a sorted map
// (ascending byte order, last duplicate kept) and reports no position.
//
// Protocol: the "value at hand" is the next value of the stream (the whole
// document first, then an element after next_element() returned true, or a
// member's value after next_key() returned a key). Exactly one of the value
// calls (null ... skip, begin_array, begin_object, invalid_type) consumes it.
// Calls after an error are not meaningful; a reader stops at its first error.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace zyr::json {

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the value at hand, without consuming it. A text source fails
  // here on a value that cannot start ("expected value") or on the end of the
  // text ("EOF while parsing a value").
  [[nodiscard]] virtual std::expected<Kind, Error> peek() = 0;

  // Each consumes the value at hand; a value of another kind fails with
  // "invalid type: {found}, expected {expected}".
  [[nodiscard]] virtual std::expected<void, Error> null(std::string_view expected) = 0;
  [[nodiscard]] virtual std::expected<bool, Error> boolean(std::string_view expected) = 0;
  [[nodiscard]] virtual std::expected<Number, Error> number(std::string_view expected) = 0;
  [[nodiscard]] virtual std::expected<std::string, Error> string(std::string_view expected) = 0;
  // The value at hand whole, with all its content.
  [[nodiscard]] virtual std::expected<Value, Error> value() = 0;
  // Consumes the value at hand without keeping it (a text must still be
  // well-formed there).
  [[nodiscard]] virtual std::expected<void, Error> skip() = 0;

  // Arrays. begin_array consumes the '[' of an array at hand (another kind is
  // an invalid type wanting "a sequence"). next_element makes the next element
  // the value at hand and returns true, or returns false at the end; the
  // caller consumes each element before asking for the next one. end_array
  // closes the array; elements not read fail it: a text source with
  // "trailing characters", a value source with an invalid length (see
  // ValueSource).
  [[nodiscard]] virtual std::expected<void, Error> begin_array() = 0;
  [[nodiscard]] virtual std::expected<bool, Error> next_element() = 0;
  [[nodiscard]] virtual std::expected<void, Error> end_array() = 0;

  // Objects, likewise: next_key returns the next member's key and makes its
  // value the value at hand, or returns nothing at the end.
  [[nodiscard]] virtual std::expected<void, Error> begin_object() = 0;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, Error> next_key() = 0;
  [[nodiscard]] virtual std::expected<void, Error> end_object() = 0;

  // Consumes the value at hand and returns the invalid-type error for it. A
  // text source reads a scalar first to describe it (a syntax error there
  // wins) and leaves an array or object unread.
  virtual Error invalid_type(std::string_view expected) = 0;

  // An error with `text` at the source's current place (no place for a
  // value source). Used for faults found after a value was read, such as an
  // integer out of range or a missing field.
  virtual Error error(std::string text) const = 0;
};

}  // namespace zyr::json
