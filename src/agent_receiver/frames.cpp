/*
 * Reads and writes length-prefixed frames over a ByteStream. read_exact calls read_some until the
 * buffer is full, and read_frame_length uses it to decode the eight big-endian length bytes.
 * read_auth_frame checks that length against a limit before allocating anything, then parses the
 * payload through the AuthPayload struct table. copy_data_frames passes every data frame through
 * the caller's one buffer into the sink until an empty frame arrives, so memory stays bounded
 * whatever length the peer announces. write_frame is the sending side: the encoded length, then
 * the payload.
 */
#include "agent_receiver/frames.hpp"

#include <algorithm>
#include <new>
#include <string>

#include <fmt/format.h>

#include "json/read.hpp"
#include "json/struct_reader.hpp"

namespace zyr::agent_receiver {
namespace {

// Both fields are Required, so struct_from_text fails when either member is absent.
constexpr json::Field<AuthPayload> kAuthPayloadFields[] = {
    json::field<&AuthPayload::execution_id>("execution_id", json::Presence::Required),
    json::field<&AuthPayload::token>("token", json::Presence::Required),
};
constexpr json::StructTable<AuthPayload> kAuthPayload{"AuthPayload", kAuthPayloadFields};

// Shared by read_exact and copy_data_frames, so every early end carries the same kEndedMidFrame
// text.
std::unexpected<ReceiverError> ended_mid_frame() {
  return std::unexpected(ReceiverError::io_message(std::string(kEndedMidFrame)));
}

}  // namespace

std::expected<AuthPayload, ReceiverError> parse_auth_payload(std::string_view text) {
  auto payload = json::struct_from_text(text, kAuthPayload);
  // The JSON error is kept whole inside the Json alternative, and its own display text is used
  // later.
  if (!payload) return std::unexpected(ReceiverError{ReceiverError::Json{std::move(payload.error())}});
  return std::move(*payload);
}

std::expected<void, ReceiverError> read_exact(ByteStream& stream, std::span<char> buffer) {
  while (!buffer.empty()) {
    auto got = stream.read_some(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    // The buffer is never empty inside this loop, so a zero count can only mean the peer ended the
    // stream.
    if (*got == 0) return ended_mid_frame();
    // This step moves past what arrived. For example, with 8 bytes asked and 3 received, the next
    // call asks for the remaining 5.
    buffer = buffer.subspan(*got);
  }
  return {};
}

std::expected<std::uint64_t, ReceiverError> read_frame_length(ByteStream& stream) {
  std::array<char, 8> bytes{};
  if (auto read = read_exact(stream, bytes); !read) return std::unexpected(std::move(read.error()));
  std::uint64_t length = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the upper
  // bits. For example, 00 00 00 00 00 00 01 00 decodes as (1 << 8) | 0 = 256.
  for (const char byte : bytes) length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

std::array<char, 8> encode_frame_length(std::uint64_t length) {
  std::array<char, 8> bytes{};
  // Fills from the last index backwards, lowest byte first, so 256 gives 00 … 00 01 00. The test
  // i-- > 0 lets the unsigned index stop after 0.
  for (std::size_t i = bytes.size(); i-- > 0; length >>= 8) bytes[i] = static_cast<char>(length & 0xFF);
  return bytes;
}

std::expected<void, ReceiverError> write_frame(ByteStream& stream, std::string_view payload) {
  const auto length = encode_frame_length(payload.size());
  // The payload is written only after the whole length was written.
  if (auto written = stream.write_all(length); !written) return written;
  return stream.write_all(std::span<const char>(payload.data(), payload.size()));
}

std::expected<AuthPayload, ReceiverError> read_auth_frame(ByteStream& stream, std::size_t max_bytes) {
  auto length = read_frame_length(stream);
  if (!length) return std::unexpected(std::move(length.error()));
  // A zero length is rejected because an empty payload cannot hold the JSON object.
  if (*length == 0) return std::unexpected(ReceiverError{ReceiverError::InvalidFrame{"empty auth frame"}});
  // This check runs before the allocation below, so an announced length near 2^64 never allocates
  // anything.
  if (*length > max_bytes) {
    return std::unexpected(ReceiverError{ReceiverError::InvalidFrame{
        fmt::format("auth frame of {} bytes is longer than the limit of {} bytes", *length, max_bytes)}});
  }
  // The length fits size_t because it is at most max_bytes.
  std::string payload(static_cast<std::size_t>(*length), '\0');
  if (auto read = read_exact(stream, payload); !read) return std::unexpected(std::move(read.error()));
  return parse_auth_payload(payload);
}

std::expected<std::uint64_t, ReceiverError> copy_data_frames(ByteStream& stream, std::span<char> buffer,
                                                             const PieceSink& sink) {
  std::uint64_t total = 0;
  for (;;) {
    auto length = read_frame_length(stream);
    if (!length) return std::unexpected(std::move(length.error()));
    // The empty frame is the end marker and adds nothing to the total.
    if (*length == 0) return total;
    for (std::uint64_t left = *length; left > 0;) {
      // Each read asks for at most what is left of the frame and at most the buffer's size. For
      // example, a 100000-byte frame through a 65536-byte buffer asks for 65536 and then for what
      // remains; read_some may return less each time.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto got = stream.read_some(buffer.first(want));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return ended_mid_frame();
      // The sink sees only the bytes actually received. If the sink fails, the transfer stops with
      // its error.
      if (auto taken = sink(buffer.first(*got)); !taken) return std::unexpected(std::move(taken.error()));
      left -= *got;
    }
    // Frames are at most what was read from the peer, so the sum stays far below 2^64.
    total += *length;
  }
}

}  // namespace zyr::agent_receiver
