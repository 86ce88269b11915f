#pragma once
// Reader: the pull reader over a JSON text (RFC 8259, strict). It is the text
// form of Source, so record readers run on it directly and can report a fault
// such as a repeated key at the place where it is found.
//
// Strictness: no comments, no trailing commas, no leading zeros, no NaN or
// infinities; strings must be valid UTF-8 with no raw control characters
// (U+0000-001F); \u escapes pair surrogates; arrays and objects nest at most
// max_depth levels. Every error carries the position where reading stopped
// (see Position); texts follow the common wording ("expected value", "EOF
// while parsing a string", "trailing characters", ...).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace zyr::json {

class Reader final : public Source {
 public:
  // Opening level max_depth + 1 fails with "recursion limit exceeded".
  static constexpr std::size_t max_depth = 127;

  // `text` must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] std::expected<Kind, Error> peek() override;
  [[nodiscard]] std::expected<void, Error> null(std::string_view expected) override;
  [[nodiscard]] std::expected<bool, Error> boolean(std::string_view expected) override;
  [[nodiscard]] std::expected<Number, Error> number(std::string_view expected) override;
  [[nodiscard]] std::expected<std::string, Error> string(std::string_view expected) override;
  [[nodiscard]] std::expected<Value, Error> value() override;
  [[nodiscard]] std::expected<void, Error> skip() override;
  [[nodiscard]] std::expected<void, Error> begin_array() override;
  [[nodiscard]] std::expected<bool, Error> next_element() override;
  [[nodiscard]] std::expected<void, Error> end_array() override;
  [[nodiscard]] std::expected<void, Error> begin_object() override;
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_key() override;
  [[nodiscard]] std::expected<void, Error> end_object() override;
  Error invalid_type(std::string_view expected) override;
  Error error(std::string text) const override;

  // After the last value: succeeds when only whitespace remains, otherwise
  // fails with "trailing characters".
  [[nodiscard]] std::expected<void, Error> finish();

  // The place of the last byte read (column 0 before anything of a line).
  // Found by scanning the text from its start: meant for error reports.
  Position position() const { return position_of(index_); }

 private:
  struct Frame {
    bool first = true;  // no element or member has been started yet
  };

  Position position_of(std::size_t end) const;
  // An error placed on the byte about to be read (or the end of the text).
  Error peek_error(std::string text) const;
  bool at_end() const { return index_ >= text_.size(); }
  char current() const { return text_[index_]; }
  void skip_whitespace();
  [[nodiscard]] std::expected<void, Error> take_pending_colon();
  [[nodiscard]] std::expected<void, Error> open_container();
  [[nodiscard]] std::expected<void, Error> parse_word(std::string_view word);
  [[nodiscard]] std::expected<bool, Error> parse_bool();
  [[nodiscard]] std::expected<Number, Error> parse_number();
  [[nodiscard]] std::expected<std::string, Error> parse_string();
  [[nodiscard]] std::expected<void, Error> parse_escape(std::string& out);
  [[nodiscard]] std::expected<unsigned, Error> parse_hex4();
  [[nodiscard]] std::expected<void, Error> skip_or_collect(Value* out);

  std::string_view text_;
  std::size_t index_ = 0;
  std::vector<Frame> frames_;
  // A key was read; the ':' before its value is still to be consumed.
  bool colon_pending_ = false;
};

// The whole text as one value; only whitespace may follow it. Running out of
// memory fails with "out of memory".
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

}  // namespace zyr::json
