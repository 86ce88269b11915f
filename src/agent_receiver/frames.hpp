#pragma once
// The receiver's wire format, apart from any socket: frames of an 8-byte
// big-endian length and that many payload bytes; the first frame from the
// peer carries an AuthPayload as JSON, the next ones the file, and an empty
// frame ends it. Everything here reads through a ByteStream with a bound on
// what it holds: the first frame has a maximum length, and data frames of any
// announced length pass through the caller's one fixed buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent_receiver/receiver_error.hpp"

namespace zyr::agent_receiver {

// The longest first frame read; a longer one is refused unread.
inline constexpr std::size_t kMaxAuthFrameBytes = std::size_t{64} * 1024;
// The buffer every data frame streams through, whatever its length.
inline constexpr std::size_t kDataBufferBytes = std::size_t{64} * 1024;

// The Io text of a stream that ends inside a frame (its length included).
inline constexpr std::string_view kEndedMidFrame = "connection ended before the end of the frame";

// A connection's bytes, both ways. Failures are ReceiverError::Io.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `buffer.size()` (at least 1) bytes; 0 means the peer ended
  // the stream.
  [[nodiscard]] virtual std::expected<std::size_t, ReceiverError> read_some(std::span<char> buffer) = 0;
  // Writes every byte.
  [[nodiscard]] virtual std::expected<void, ReceiverError> write_all(std::span<const char> data) = 0;
};

// The execution id and token of the first frame.
struct AuthPayload {
  std::string execution_id;
  std::string token;
  bool operator==(const AuthPayload&) const = default;
};

// JSON text holding one object with the string members `execution_id` and
// `token` (others ignored; missing, repeated or non-string ones fail), or an
// array of exactly those two strings in that order; only whitespace around it.
// Failures are ReceiverError::Json.
[[nodiscard]] std::expected<AuthPayload, ReceiverError> parse_auth_payload(std::string_view text);

// Fills `buffer` completely; an early end is Io with kEndedMidFrame.
[[nodiscard]] std::expected<void, ReceiverError> read_exact(ByteStream& stream, std::span<char> buffer);

// The 8-byte big-endian length that starts every frame.
[[nodiscard]] std::expected<std::uint64_t, ReceiverError> read_frame_length(ByteStream& stream);
std::array<char, 8> encode_frame_length(std::uint64_t length);

// Writes one whole frame: its length, then `payload`.
[[nodiscard]] std::expected<void, ReceiverError> write_frame(ByteStream& stream, std::string_view payload);

// Reads and parses the first frame. Length 0 is InvalidFrame "empty auth
// frame"; a length above `max_bytes` is InvalidFrame too, refused before any
// of its payload is read.
[[nodiscard]] std::expected<AuthPayload, ReceiverError> read_auth_frame(
    ByteStream& stream, std::size_t max_bytes = kMaxAuthFrameBytes);

// Receives one piece of the file; a failure stops the transfer with it.
using PieceSink = std::function<std::expected<void, ReceiverError>(std::span<const char> piece)>;

// Reads data frames up to and including the empty end frame, handing every
// payload byte to `sink` in order, in pieces of at most `buffer.size()` bytes
// (which must not be empty). Returns the total of the payload lengths. A
// frame longer than what the peer then sends fails as an early end, after
// the bytes that did come were handed over.
[[nodiscard]] std::expected<std::uint64_t, ReceiverError> copy_data_frames(ByteStream& stream,
                                                                           std::span<char> buffer,
                                                                           const PieceSink& sink);

}  // namespace zyr::agent_receiver
