/*
 * Reads the basic member types from a Source, each through the Source method for that kind with a
 * fixed expectation text. Out is assigned only on success, so a failed read leaves it unchanged.
 */
#include "json/read.hpp"

namespace zyr::json {

std::expected<void, Error> read(Source& source, std::string& out) {
  auto text = source.string("a string");
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

std::expected<void, Error> read(Source& source, bool& out) {
  auto flag = source.boolean("a boolean");
  if (!flag) return std::unexpected(flag.error());
  out = *flag;
  return {};
}

std::expected<void, Error> read(Source& source, double& out) {
  auto number = source.number("f64");
  if (!number) return std::unexpected(number.error());
  // as_double also converts integers, so 3 reads as 3.0.
  out = number->as_double();
  return {};
}

std::expected<void, Error> read(Source& source, Value& out) {
  auto value = source.value();
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// Checks the kind first, so a non-number fails as an invalid type that names `expected`. A float
// such as 1.5 is read in full and then rejected as "invalid type: floating point `1.5`".
std::expected<Number, Error> read_integer(Source& source, std::string_view expected) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(source.invalid_type(expected));
  auto number = source.number(expected);
  if (!number) return number;
  if (!number->is_integer())
    return std::unexpected(source.error(invalid_type(Unexpected::number(*number), expected)));
  return number;
}

}  // namespace zyr::json
