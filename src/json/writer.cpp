/*
 * Builds compact JSON text in out_ through chained calls. first_ holds one flag per open
 * container, true until its first item is written, and before_value uses it to place commas.
 * after_key_ stops the comma for a value that directly follows key(). value() walks a Value tree
 * recursively through the same calls, and strings pass through append_quoted.
 */
#include "json/writer.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace zyr::json {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  for (char c : text) {
    // The unsigned byte is needed for the control test: bytes at or above 0x80 are negative as
    // char and would otherwise count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (byte < 0x20) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  if (text::is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    // Only invalid input pays for the lossy decoded copy; valid text is escaped straight from the
    // view.
    append_escaped(out, text::decode_utf8_lossy(text));
  }
  out += '"';
}

void Writer::before_value() {
  // The comma for an object member was already written by key(), so the value following it skips
  // comma handling once.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    // E.g. in [1,2] the first value finds the flag true and writes no comma, then sets it false,
    // so the second value is preceded by a comma.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  return number(Number::from_u64(value));
}

Writer& Writer::signed_integer(std::int64_t value) {
  return number(Number::from_i64(value));
}

Writer& Writer::floating(double value) {
  auto number_value = Number::from_double(value);
  // from_double fails for a non-finite double, so it is written as null.
  if (!number_value) return null();
  return number(*number_value);
}

Writer& Writer::number(const Number& value) {
  before_value();
  out_ += value.to_string();
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
  return *this;
}

Writer& Writer::value(const Value& value) {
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
      begin_array();
      // this-> is needed because the parameter named value hides the member function.
      for (const Value& element : *value.as_array()) this->value(element);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const Member& member : *value.as_object()) key(member.key).value(member.value);
      return end_object();
  }
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  // The parent's flag is already false, since begin_array went through before_value.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::key(std::string_view key) {
  // key() places the member comma itself instead of calling before_value, so the comma comes
  // before the key and not between key and value.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  append_quoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

std::string to_text(const Value& value) {
  Writer writer;
  writer.value(value);
  // Moves the buffer out instead of copying it.
  return std::move(writer).take();
}

}  // namespace zyr::json
