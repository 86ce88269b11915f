/*
 * Reads a parsed Value tree through the Source pull interface, one value "at hand" at a time. Each
 * typed read checks the kind with peek, consumes the value with take and leaves nothing at hand.
 * begin_array and begin_object push a Frame, and next_element or next_key put its next child at
 * hand. end_array and end_object pop the frame and report children never handed out. Calls must
 * nest: each begin is matched by an end, with each child read between next calls.
 */
#include "json/value_source.hpp"

#include <fmt/format.h>

#include "json/decode_errors.hpp"

namespace zyr::json {
namespace {

// Only a caller breaking the Source protocol meets this.
constexpr std::string_view kNoContainer = "no array or object is open";

}  // namespace

std::expected<const Value*, Error> ValueSource::take() {
  // Only a caller breaking the Source protocol gets here without a value.
  if (at_hand_ == nullptr) return std::unexpected(Error("EOF while parsing a value"));
  const Value* value = at_hand_;
  // Clearing the value means a second read of the same value, without a next call in between, gets
  // the EOF error.
  at_hand_ = nullptr;
  return value;
}

std::expected<Kind, Error> ValueSource::peek() {
  if (at_hand_ == nullptr) return std::unexpected(Error("EOF while parsing a value"));
  return at_hand_->kind();
}

// A null has no payload, so once the kind matches it is consumed by clearing at_hand_ rather than
// through take.
std::expected<void, Error> ValueSource::null(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  // invalid_type consumes the mismatched value as well, so a failed read never leaves it at hand.
  if (*kind != Kind::Null) return std::unexpected(invalid_type(expected));
  at_hand_ = nullptr;
  return {};
}

std::expected<bool, Error> ValueSource::boolean(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Bool) return std::unexpected(invalid_type(expected));
  // peek has just confirmed a Bool at hand, so take cannot fail here.
  return *(*take())->as_bool();
}

std::expected<Number, Error> ValueSource::number(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type(expected));
  return *(*take())->as_number();
}

std::expected<std::string, Error> ValueSource::string(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return std::unexpected(invalid_type(expected));
  return *(*take())->as_string();
}

// Returns a copy of the whole subtree, children included.
std::expected<Value, Error> ValueSource::value() {
  auto value = take();
  if (!value) return std::unexpected(value.error());
  return **value;
}

std::expected<void, Error> ValueSource::skip() {
  auto value = take();
  if (!value) return std::unexpected(value.error());
  return {};
}

std::expected<void, Error> ValueSource::begin_array() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Array) return std::unexpected(invalid_type("a sequence"));
  // The frame keeps a pointer into the caller's Value, which is why that value must outlive the
  // source; next starts at 0.
  frames_.push_back(Frame{.elements = (*take())->as_array(), .members = {}});
  return {};
}

std::expected<bool, Error> ValueSource::next_element() {
  if (frames_.empty()) return std::unexpected(Error(std::string(kNoContainer)));
  Frame& frame = frames_.back();
  // Past the last element at_hand_ stays null, so a stray read fails instead of rereading.
  if (frame.next >= frame.elements->size()) return false;
  at_hand_ = &(*frame.elements)[frame.next++];
  return true;
}

std::expected<void, Error> ValueSource::end_array() {
  if (frames_.empty()) return std::unexpected(Error(std::string(kNoContainer)));
  // The frame is moved out before popping so its counts survive for the error. A child handed out
  // but unread is dropped from at_hand_.
  const Frame frame = std::move(frames_.back());
  frames_.pop_back();
  at_hand_ = nullptr;
  // E.g. a 3-element array closed after one next_element: next is 1, so unread_error(3, 1, false).
  if (frame.next < frame.elements->size())
    return std::unexpected(unread_error(frame.elements->size(), frame.next, false));
  return {};
}

std::expected<void, Error> ValueSource::begin_object() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Object) return std::unexpected(invalid_type("a map"));
  const Object& object = *(*take())->as_object();
  Frame frame;
  if (view_ == ValueView::SortedMap) {
    frame.members = sorted_members(object);
  } else {
    // Reserving first means the vector does not reallocate while member pointers are collected;
    // the pointers refer into the object itself.
    frame.members.reserve(object.size());
    for (const Member& member : object) frame.members.push_back(&member);
  }
  frames_.push_back(std::move(frame));
  return {};
}

std::expected<std::optional<std::string>, Error> ValueSource::next_key() {
  if (frames_.empty()) return std::unexpected(Error(std::string(kNoContainer)));
  Frame& frame = frames_.back();
  if (frame.next >= frame.members.size()) return std::nullopt;
  // The key is copied out, and the member's value becomes the next read.
  const Member* member = frame.members[frame.next++];
  at_hand_ = &member->value;
  return std::optional<std::string>(member->key);
}

std::expected<void, Error> ValueSource::end_object() {
  if (frames_.empty()) return std::unexpected(Error(std::string(kNoContainer)));
  const Frame frame = std::move(frames_.back());
  frames_.pop_back();
  at_hand_ = nullptr;
  if (frame.next < frame.members.size())
    return std::unexpected(unread_error(frame.members.size(), frame.next, true));
  return {};
}

// If nothing is at hand, the EOF error from take is returned instead of a type error.
Error ValueSource::invalid_type(std::string_view expected) {
  auto value = take();
  if (!value) return value.error();
  return Error(json::invalid_type(Unexpected::of(**value), expected));
}

Error ValueSource::unread_error(std::size_t size, std::size_t read, bool map) const {
  switch (view_) {
    case ValueView::SortedMap:
      return Error(invalid_length(size, map ? "fewer elements in map" : "fewer elements in array"));
    case ValueView::DocumentOrder:
      // E.g. a map of size 4 closed after one key gives "1 element in map"; a sequence closed
      // after two gives "2 elements in sequence".
      return Error(invalid_length(
          size, fmt::format("{} element{} in {}", read, read == 1 ? "" : "s", map ? "map" : "sequence")));
  }
  // Reached only if view_ holds a value outside both enumerators.
  return Error(invalid_length(size, "fewer elements in array"));
}

}  // namespace zyr::json
