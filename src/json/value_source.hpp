#pragma once
// ValueSource: a parsed Value read through the Source interface, so that the
// record readers written for texts also read values. Errors carry no place.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace zyr::json {

// How an object's members are visited and how unread elements are reported.
enum class ValueView {
  // As a sorted map holds the document: one member per key (the last of
  // duplicates) in ascending byte order of the keys. Unread elements at
  // end_array / end_object: "invalid length {len}, expected fewer elements in
  // array" (or "in map"), len being the container's size.
  SortedMap,
  // As the text gave it: every member in document order, duplicates included
  // (so a record reader reports "duplicate field"). Unread elements: "invalid
  // length {len}, expected {read} element(s) in sequence" (or "in map"). This
  // is the view for a value held back while a text was being read.
  DocumentOrder,
};

class ValueSource final : public Source {
 public:
  // `value` must outlive the source and stay unchanged while it is read.
  explicit ValueSource(const Value& value, ValueView view = ValueView::SortedMap)
      : at_hand_(&value), view_(view) {}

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
  Error error(std::string text) const override { return Error(std::move(text)); }

 private:
  struct Frame {
    const Array* elements = nullptr;     // set for an array
    std::vector<const Member*> members;  // the members for an object, in visiting order
    std::size_t next = 0;                // elements or members handed out so far
  };

  // The value at hand, now consumed; an error when there is none.
  [[nodiscard]] std::expected<const Value*, Error> take();
  Error unread_error(std::size_t size, std::size_t read, bool map) const;

  const Value* at_hand_;
  ValueView view_;
  std::vector<Frame> frames_;
};

}  // namespace zyr::json
