/*
 * Implements Number's three classes and Value's lookup, equality and sorted view of object
 * members. A Number sets only the field that matches class_ and leaves the other two at zero, so
 * each accessor switches on class_ alone. Equality requires the same class as well as the same
 * value. Both find and sorted_members let the last of several members with one key win.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zyr::json {

Number Number::from_u64(std::uint64_t value) {
  Number n;
  n.class_ = Class::Unsigned;
  n.unsigned_ = value;
  return n;
}

Number Number::from_i64(std::int64_t value) {
  // Non-negative values go to the unsigned class, so from_i64(5) == from_u64(5); the negative
  // class only ever holds values below zero.
  if (value >= 0) return from_u64(static_cast<std::uint64_t>(value));
  Number n;
  n.class_ = Class::Negative;
  n.negative_ = value;
  return n;
}

std::optional<Number> Number::from_double(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  Number n;
  n.class_ = Class::Float;
  n.float_ = value;
  return n;
}

std::optional<std::uint64_t> Number::as_u64() const noexcept {
  if (class_ == Class::Unsigned) return unsigned_;
  return std::nullopt;
}

std::optional<std::int64_t> Number::as_i64() const noexcept {
  switch (class_) {
    case Class::Unsigned:
      // An unsigned value above INT64_MAX, such as 2^63, has no i64 form and gives nothing.
      if (unsigned_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsigned_);
      return std::nullopt;
    case Class::Negative:
      return negative_;
    case Class::Float:
      return std::nullopt;
  }
  return std::nullopt;
}

double Number::as_double() const noexcept {
  switch (class_) {
    case Class::Unsigned:
      return static_cast<double>(unsigned_);
    case Class::Negative:
      return static_cast<double>(negative_);
    case Class::Float:
      return float_;
  }
  return 0.0;
}

std::string Number::to_string() const {
  switch (class_) {
    case Class::Unsigned:
      return fmt::format("{}", unsigned_);
    case Class::Negative:
      return fmt::format("{}", negative_);
    case Class::Float: {
      // fmt's "{}" is the shortest text that reads back to the same double. An
      // integral float prints without a point ("22", "-0"); the ".0" keeps it
      // a float when read again.
      std::string text = fmt::format("{}", float_);
      // Only text made of a sign and digits gets ".0": "-0" becomes "-0.0", while "2.5" is left as
      // it is.
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
      return text;
    }
  }
  return {};
}

bool Number::operator==(const Number& other) const noexcept {
  // Classes must match, so the unsigned 2 differs from the float 2.0.
  if (class_ != other.class_) return false;
  switch (class_) {
    case Class::Unsigned:
      return unsigned_ == other.unsigned_;
    case Class::Negative:
      return negative_ == other.negative_;
    case Class::Float:
      return float_ == other.float_;
  }
  return false;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  // Scanning from the back finds the last of several equal keys first.
  for (auto it = object->rbegin(); it != object->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  return a.data_ == b.data_;
}

bool operator==(const Member& a, const Member& b) {
  return a.key == b.key && a.value == b.value;
}

std::vector<const Member*> sorted_members(const Object& object) {
  std::vector<const Member*> members;
  members.reserve(object.size());
  for (const Member& member : object) members.push_back(&member);
  // Stable, so among equal keys the document order survives and the last one
  // of each run is the last in the document.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  std::vector<const Member*> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Drops a member when the next one has the same key, so keys b, a, b keep a and the second b.
    if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

}  // namespace zyr::json
