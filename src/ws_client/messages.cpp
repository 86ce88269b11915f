/*
 * Turns one WebSocket text frame, or an already parsed JSON value, into the job channel's records,
 * using table-driven struct readers. `ws_server_message_from_text` runs a `json::Reader` over the
 * whole text inside `or_out_of_memory`. `read_message` then picks the object or array form from
 * the first token. Both forms resolve a `Tag` first and hand the content to `read_content`, which
 * picks a field table by that tag. In the object form, "data" may come before "type": it is kept
 * as a `json::Value` and replayed once the tag is known.
 */
#include "ws_client/messages.hpp"

#include <array>
#include <utility>

#include "json/struct_reader.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::ws_client {
namespace {

using json::Error;
using json::Kind;
using json::Presence;
using json::Source;

// Expectation text for invalid-length errors in the array form and for a top-level value that is
// neither an object nor an array.
constexpr std::string_view kMessageExpectation = "adjacently tagged enum WsServerMessage";
// Order matches `Tag`'s enumerators; `tag_named` compares by index, and `unknown_variant` lists
// both names in this order.
constexpr std::array<std::string_view, 2> kTags = {"job:assigned", "connection:ack"};
enum class Tag { JobAssigned, ConnectionAck };

// Each entry binds a JSON key to a member with its presence rule; `read_struct` and
// `struct_from_value` walk these tables.
constexpr json::Field<JobAssignedData> kJobAssignedFields[] = {
    json::field<&JobAssignedData::job_id>("jobId", Presence::Required),
};
constexpr json::StructTable<JobAssignedData> kJobAssignedTable{"JobAssignedData", kJobAssignedFields};

constexpr json::Field<ConnectionAckData> kConnectionAckFields[] = {
    json::field<&ConnectionAckData::agent_id>("agentId", Presence::Required),
};
constexpr json::StructTable<ConnectionAckData> kConnectionAckTable{"ConnectionAckData", kConnectionAckFields};

// Fourteen entries in the member order of `RemoteJobDetails`, which the array form reads by
// position. `OptionalInObject` fields may be left out of an object, but an array still has to
// supply them.
constexpr json::Field<RemoteJobDetails> kJobFields[] = {
    json::field<&RemoteJobDetails::id>("id", Presence::Required),
    json::field<&RemoteJobDetails::name>("name", Presence::Required),
    json::field<&RemoteJobDetails::source>("source", Presence::Required),
    json::field<&RemoteJobDetails::destination>("destination", Presence::Required),
    json::field<&RemoteJobDetails::protocol>("protocol", Presence::Required),
    json::field<&RemoteJobDetails::one_shot>("oneShot", Presence::Optional),
    json::field<&RemoteJobDetails::host>("host", Presence::OptionalInObject),
    json::field<&RemoteJobDetails::port>("port", Presence::OptionalInObject),
    json::field<&RemoteJobDetails::username>("username", Presence::OptionalInObject),
    json::field<&RemoteJobDetails::password>("password", Presence::OptionalInObject),
    json::field<&RemoteJobDetails::private_key_path>("privateKeyPath", Presence::OptionalInObject),
    json::field<&RemoteJobDetails::compression>("compression", Presence::OptionalInObject),
    json::field<&RemoteJobDetails::max_retries>("maxRetries", Presence::OptionalInObject),
    json::field<&RemoteJobDetails::retry_backoff_ms>("retryBackoffMs", Presence::OptionalInObject),
};
constexpr json::StructTable<RemoteJobDetails> kJobTable{"RemoteJobDetails", kJobFields};

// Exact byte comparison, so "Job:Assigned" is refused with an unknown-variant error placed at the
// source's current position.
std::expected<Tag, Error> tag_named(Source& source, std::string_view text) {
  if (text == kTags[0]) return Tag::JobAssigned;
  if (text == kTags[1]) return Tag::ConnectionAck;
  return std::unexpected(source.error(json::unknown_variant(text, kTags)));
}

// The tag under "type": a string, or the enumeration form {"job:assigned": null}.
std::expected<Tag, Error> read_tag_value(Source& source) {
  // Peeking first means only a string or an object is accepted as a tag; numbers, arrays, booleans
  // and null all fail with "expected value".
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::String) {
    auto text = source.string("variant identifier");
    if (!text) return std::unexpected(text.error());
    return tag_named(source, *text);
  }
  if (*kind != Kind::Object) return std::unexpected(source.error("expected value"));
  if (auto open = source.begin_object(); !open) return std::unexpected(open.error());
  auto key = source.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object `{}` has no key to name the variant.
  if (!*key) return std::unexpected(source.error("expected value"));
  auto tag = tag_named(source, **key);
  if (!tag) return tag;
  // The variant's value must be exactly null; `{"job:assigned": 1}` fails as an invalid type for
  // "unit".
  auto unit = source.peek();
  if (!unit) return std::unexpected(unit.error());
  if (*unit != Kind::Null) return std::unexpected(source.invalid_type("unit"));
  if (auto done = source.null("unit"); !done) return std::unexpected(done.error());
  // A second member is refused, so the object has to hold exactly one key.
  auto more = source.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(source.error("expected value"));
  if (auto close = source.end_object(); !close) return std::unexpected(close.error());
  return tag;
}

std::expected<WsServerMessage, Error> read_content(Source& source, Tag tag) {
  switch (tag) {
    case Tag::JobAssigned: {
      auto data = json::read_struct(source, kJobAssignedTable);
      if (!data) return std::unexpected(data.error());
      return WsServerMessage{std::move(*data)};
    }
    case Tag::ConnectionAck: {
      auto data = json::read_struct(source, kConnectionAckTable);
      if (!data) return std::unexpected(data.error());
      return WsServerMessage{std::move(*data)};
    }
  }
  // Reached only for a `Tag` value outside its enumerators; it keeps every path returning.
  return std::unexpected(source.error("expected value"));
}

// Content that came before its tag was held as a value; it is read in the
// order the text gave it, and its faults are placed where the reader stands.
std::expected<WsServerMessage, Error> read_held_content(json::Reader& reader, const json::Value& held,
                                                        Tag tag) {
  // Replays the held members in the order the text gave them.
  json::ValueSource source(held, json::ValueView::DocumentOrder);
  auto message = read_content(source, tag);
  // Positions inside the held value mean nothing to the caller, so only the text is kept and the
  // reader's place (just after the "type" value) is attached.
  if (!message) return std::unexpected(reader.error(message.error().text()));
  return message;
}

std::expected<WsServerMessage, Error> read_object_form(json::Reader& reader) {
  if (auto open = reader.begin_object(); !open) return std::unexpected(open.error());
  // `held` is set only when "data" came before "type"; `message` is set once the content has been
  // decoded.
  std::optional<Tag> tag;
  std::optional<json::Value> held;
  std::optional<WsServerMessage> message;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "type") {
      // A second "type" is refused even if it names the same variant.
      if (tag) return std::unexpected(reader.error(json::duplicate_field("type")));
      auto read = read_tag_value(reader);
      if (!read) return std::unexpected(read.error());
      tag = *read;
      // "data" came first, so it is decoded now that the tag is known.
      if (held) {
        auto content = read_held_content(reader, *held, *tag);
        if (!content) return std::unexpected(content.error());
        message = std::move(*content);
      }
    } else if (**key == "data") {
      // A second "data" is refused whether the first was decoded or is still held.
      if (message || held) return std::unexpected(reader.error(json::duplicate_field("data")));
      if (tag) {
        auto content = read_content(reader, *tag);
        if (!content) return std::unexpected(content.error());
        message = std::move(*content);
      } else {
        auto value = reader.value();
        if (!value) return std::unexpected(value.error());
        held = std::move(*value);
      }
    } else if (auto skipped = reader.skip(); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  if (auto close = reader.end_object(); !close) return std::unexpected(close.error());
  // Checked after the object closes; `{"data":{}}` reports the missing "type" before any content
  // problem.
  if (!tag) return std::unexpected(reader.error(json::missing_field("type")));
  if (!message) return std::unexpected(reader.error(json::missing_field("data")));
  return std::move(*message);
}

std::expected<WsServerMessage, Error> read_array_form(json::Reader& reader) {
  if (auto open = reader.begin_array(); !open) return std::unexpected(open.error());
  auto first = reader.next_element();
  if (!first) return std::unexpected(first.error());
  // `[]` gives invalid length 0.
  if (!*first) return std::unexpected(reader.error(json::invalid_length(0, kMessageExpectation)));
  // Here the tag must be a plain string; the `{"tag": null}` form is accepted only under "type".
  auto text = reader.string("variant identifier");
  if (!text) return std::unexpected(text.error());
  auto tag = tag_named(reader, *text);
  if (!tag) return std::unexpected(tag.error());
  auto second = reader.next_element();
  if (!second) return std::unexpected(second.error());
  // `["job:assigned"]` gives invalid length 1.
  if (!*second) return std::unexpected(reader.error(json::invalid_length(1, kMessageExpectation)));
  auto message = read_content(reader, *tag);
  if (!message) return message;
  if (auto close = reader.end_array(); !close) return std::unexpected(close.error());
  return message;
}

std::expected<WsServerMessage, Error> read_message(json::Reader& reader) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  // Placeholder; both branches that go on overwrite it.
  std::expected<WsServerMessage, Error> message = std::unexpected(Error(""));
  if (*kind == Kind::Object) {
    message = read_object_form(reader);
  } else if (*kind == Kind::Array) {
    message = read_array_form(reader);
  } else {
    return std::unexpected(reader.invalid_type(kMessageExpectation));
  }
  if (!message) return message;
  // After the message only whitespace may remain; trailing data fails here.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return message;
}

}  // namespace

std::expected<WsServerMessage, json::Error> ws_server_message_from_text(std::string_view text) {
  return or_out_of_memory(
      [&] {
        json::Reader reader(text);
        return read_message(reader);
      },
      [] { return json::out_of_memory_failure(); });
}

// Errors from this path carry no position, unlike the text path.
std::expected<RemoteJobDetails, json::Error> remote_job_details_from_json(json::Value value) {
  return json::struct_from_value(value, kJobTable);
}

}  // namespace zyr::ws_client
