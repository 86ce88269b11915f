#pragma once
// Struct readers driven by a field table: one table per record says each
// member's key (which is also its position in the array form), how to read
// it and what its absence means. The same table serves the object form and
// the array form, over a text (Reader) and over a value (ValueSource).
//
// Object form: members are taken as the source hands them (text: document
// order; value: see ValueView). A key is matched byte for byte; an unknown key
// is skipped with its value; a known key seen twice fails with "duplicate
// field `{}`"; after the object, the first Required field (in table order)
// that did not occur fails with "missing field `{}`".
// Array form: the elements fill the fields in table order. A field the array
// is too short for keeps its default when it is Optional; otherwise the read
// fails with "invalid length {position}, expected struct Name with N
// elements". Elements beyond the table fail as Source::end_array says.
// Any other value: "invalid type: {found}, expected struct Name".
//
// Absent members keep the record's default member initializers.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "json/decode_errors.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "json/reader.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "json/value_source.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::json {

enum class Presence {
  Required,          // absent key: missing field; short array: invalid length
  Optional,          // absent key or short array: the default
  OptionalInObject,  // absent key: the default; short array: invalid length
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  std::expected<void, Error> (*read)(Source& source, T& record);
};

template <class T>
struct StructTable {
  std::string_view name;  // as in "struct Name"
  std::span<const Field<T>> fields;
};

namespace detail {
template <class M>
struct member_of;
template <class M, class C>
struct member_of<M C::*> {
  using owner = C;
};
}  // namespace detail

// A field read by the read() overload for the member's type, for example
// field<&JobHooks::pre_transfer>("pre_transfer", Presence::OptionalInObject).
template <auto MemberPointer>
constexpr auto field(std::string_view key, Presence presence) {
  using Owner = typename detail::member_of<decltype(MemberPointer)>::owner;
  return Field<Owner>{key, presence,
                      [](Source& source, Owner& record) { return read(source, record.*MemberPointer); }};
}

// Reads the value at hand of `source` as a T.
template <class T>
[[nodiscard]] std::expected<T, Error> read_struct(Source& source, const StructTable<T>& table) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  const auto fields = table.fields;
  T record{};
  if (*kind == Kind::Object) {
    if (auto open = source.begin_object(); !open) return std::unexpected(open.error());
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      auto key = source.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = 0;
      while (index < fields.size() && fields[index].key != **key) ++index;
      if (index == fields.size()) {
        if (auto skipped = source.skip(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      if (seen[index]) return std::unexpected(source.error(duplicate_field(fields[index].key)));
      seen[index] = true;
      if (auto done = fields[index].read(source, record); !done) return std::unexpected(done.error());
    }
    if (auto close = source.end_object(); !close) return std::unexpected(close.error());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        return std::unexpected(source.error(missing_field(fields[i].key)));
      }
    }
    return record;
  }
  if (*kind == Kind::Array) {
    if (auto open = source.begin_array(); !open) return std::unexpected(open.error());
    bool ended = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!ended) {
        auto more = source.next_element();
        if (!more) return std::unexpected(more.error());
        ended = !*more;
      }
      if (!ended) {
        if (auto done = fields[i].read(source, record); !done) return std::unexpected(done.error());
        continue;
      }
      if (fields[i].presence == Presence::Optional) continue;
      if (auto close = source.end_array(); !close) return std::unexpected(close.error());
      return std::unexpected(
          source.error(invalid_length(i, struct_length_expectation(table.name, fields.size()))));
    }
    if (auto close = source.end_array(); !close) return std::unexpected(close.error());
    return record;
  }
  return std::unexpected(source.invalid_type(struct_expectation(table.name)));
}

// The whole text as a T; only whitespace may follow. Errors carry positions.
// Running out of memory fails with "out of memory".
template <class T>
[[nodiscard]] std::expected<T, Error> struct_from_text(std::string_view text, const StructTable<T>& table) {
  return or_out_of_memory(
      [&]() -> std::expected<T, Error> {
        Reader reader(text);
        auto record = read_struct(reader, table);
        if (!record) return record;
        if (auto end = reader.finish(); !end) return std::unexpected(end.error());
        return record;
      },
      out_of_memory_failure);
}

// A parsed value as a T. Errors carry no position.
template <class T>
[[nodiscard]] std::expected<T, Error> struct_from_value(const Value& value, const StructTable<T>& table,
                                                        ValueView view = ValueView::SortedMap) {
  return or_out_of_memory(
      [&]() -> std::expected<T, Error> {
        ValueSource source(value, view);
        return read_struct(source, table);
      },
      out_of_memory_failure);
}

}  // namespace zyr::json
