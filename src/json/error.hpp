#pragma once
// The one error type of the JSON module: a message text, plus the place in the
// text where a text reader stopped. Errors of value readers carry no place.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zyr::json {

// The text of the error that the readers return when an allocation fails.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// A place in a text: lines count from 1; the column counts the bytes of the
// line up to and including the offending one (0 when nothing of the line was
// read, as at the end of an empty text).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Position position) : text_(std::move(text)), position_(position) {}

  // The bare text, for example "missing field `id`".
  const std::string& text() const noexcept { return text_; }
  // Where a text reader stopped; absent for errors of value readers.
  const std::optional<Position>& position() const noexcept { return position_; }
  // The text followed by " at line L column C" when the place is known.
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  std::optional<Position> position_;
};

// What a reader returns when an allocation fails (the fallback of
// or_out_of_memory): the error kOutOfMemory, without a place.
inline std::unexpected<Error> out_of_memory_failure() {
  return std::unexpected(Error(std::string(kOutOfMemory)));
}

}  // namespace zyr::json
