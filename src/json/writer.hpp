#pragma once
// Writer: compact JSON text (no whitespace). Object members are written in
// the order the caller gives them; commas are placed by the writer.
//
// Strings: `"` and `\` get a backslash; U+0000-001F become \b \t \n \f \r for
// those five and \u00XX (lower-case hex) for the others; everything else,
// the solidus, DEL and non-ASCII included, is written as raw UTF-8. A text
// that is not valid UTF-8 is written with each invalid part replaced by
// U+FFFD, so the output always reads back.
// Numbers: integers in decimal; floats in shortest round-trip form, with
// ".0" when integral so they read back as floats; a non-finite float (which
// JSON cannot hold) is written as null.
//
// Contract: inside an object, key() comes before every member's value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace zyr::json {

class Writer {
 public:
  Writer& null();
  Writer& boolean(bool value);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& signed_integer(std::int64_t value);
  Writer& floating(double value);
  Writer& number(const Number& value);
  Writer& string(std::string_view value);
  // A whole value, members in their order, duplicates included.
  Writer& value(const Value& value);

  Writer& begin_array();
  Writer& end_array();
  Writer& begin_object();
  Writer& key(std::string_view key);
  Writer& end_object();

  const std::string& text() const& noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // one per open container: nothing written in it yet
  bool after_key_ = false;
};

// The compact text of `value`.
std::string to_text(const Value& value);

// Appends `text` as a quoted JSON string to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace zyr::json
