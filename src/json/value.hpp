#pragma once
// The JSON document model. Numbers keep the class the text gave them; objects
// keep their members in document order, duplicates included, so a value
// compares equal only to what the same document would give.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zyr::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// A JSON number in one of three classes: a non-negative integer (u64), a
// negative integer (i64) or a float (finite double). A number written with a
// fraction or an exponent is a float even when integral (22.0, 2e1); so is -0
// and any integer beyond the u64/i64 range.
class Number {
 public:
  enum class Class { Unsigned, Negative, Float };

  static Number from_u64(std::uint64_t value);
  // Non-negative values take the unsigned class.
  static Number from_i64(std::int64_t value);
  // Absent for NaN and the infinities, which JSON cannot hold.
  static std::optional<Number> from_double(double value);

  Class number_class() const noexcept { return class_; }
  bool is_integer() const noexcept { return class_ != Class::Float; }
  // The integer when the number is of an integer class and fits.
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any class, converted (large integers lose precision).
  double as_double() const noexcept;

  // The JSON text of the number: integers in decimal, floats in shortest
  // round-trip form with ".0" added when it would otherwise read as an integer.
  std::string to_string() const;

  // Same class and same value.
  bool operator==(const Number& other) const noexcept;

 private:
  Class class_ = Class::Unsigned;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative_ = 0;
  double float_ = 0.0;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value();  // null
  Value(std::nullptr_t);
  // Only a real bool: an int or a pointer must not turn into a boolean silently.
  template <class B>
  requires std::same_as<B, bool> Value(B value);
  Value(Number value);
  Value(std::string value);
  Value(std::string_view value);
  Value(const char* value);
  Value(Array value);
  Value(Object value);

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Null pointer when the value is of another kind.
  const bool* as_bool() const noexcept;
  const Number* as_number() const noexcept;
  const std::string* as_string() const noexcept;
  const Array* as_array() const noexcept;
  Array* as_array() noexcept;
  const Object* as_object() const noexcept;
  Object* as_object() noexcept;

  // Map semantics: the value of the last member named `key`, or null pointer
  // when this is not an object or has no such member.
  const Value* find(std::string_view key) const noexcept;

  // Members compared in document order, duplicates included.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The alternatives' order is Kind's order.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b);
};

// Defined here, where Member is complete: the variant's special members need
// every alternative complete.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
template <class B>
requires std::same_as<B, bool>
inline Value::Value(B value) : data_(value) {}
inline Value::Value(Number value) : data_(value) {}
inline Value::Value(std::string value) : data_(std::move(value)) {}
inline Value::Value(std::string_view value) : data_(std::string(value)) {}
inline Value::Value(const char* value) : data_(std::string(value)) {}
inline Value::Value(Array value) : data_(std::move(value)) {}
inline Value::Value(Object value) : data_(std::move(value)) {}
inline Kind Value::kind() const noexcept {
  return static_cast<Kind>(data_.index());
}
inline const bool* Value::as_bool() const noexcept {
  return std::get_if<bool>(&data_);
}
inline const Number* Value::as_number() const noexcept {
  return std::get_if<Number>(&data_);
}
inline const std::string* Value::as_string() const noexcept {
  return std::get_if<std::string>(&data_);
}
inline const Array* Value::as_array() const noexcept {
  return std::get_if<Array>(&data_);
}
inline Array* Value::as_array() noexcept {
  return std::get_if<Array>(&data_);
}
inline const Object* Value::as_object() const noexcept {
  return std::get_if<Object>(&data_);
}
inline Object* Value::as_object() noexcept {
  return std::get_if<Object>(&data_);
}

// The object's members as a sorted map would hold them: one per key, the last
// of duplicates, in ascending byte order of the keys. The pointers refer into
// `object` and live as long as it is unchanged.
std::vector<const Member*> sorted_members(const Object& object);

}  // namespace zyr::json
