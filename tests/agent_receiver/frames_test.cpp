// The wire format without sockets: the first frame's bound and parse, and the
// data frames streamed through a fixed buffer whatever length they announce.

#include "agent_receiver/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::agent_receiver {
namespace {

// Hands out its bytes at most `chunk` at a time and counts what was taken.
class MemoryStream final : public ByteStream {
 public:
  // The default chunk is the largest size_t, so a read is limited only by the caller's buffer and
  // the input left; a smaller chunk forces short reads that the readers must loop over.
  explicit MemoryStream(std::string input, std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), chunk_(chunk) {}
  // n is the smallest of buffer space, bytes left and chunk. Once every byte is taken it returns
  // 0, and the readers take that as the connection ending. For example, 20 bytes of input with a
  // 64-byte buffer give 20, then 0.
  std::expected<std::size_t, ReceiverError> read_some(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), input_.size() - taken_, chunk_});
    std::copy_n(input_.data() + taken_, n, buffer.data());
    taken_ += n;
    return n;
  }
  // Everything written is kept in output_, so a test can compare write_frame's bytes with frame().
  std::expected<void, ReceiverError> write_all(std::span<const char> data) override {
    output_.append(data.data(), data.size());
    return {};
  }
  // taken counts the bytes handed out, which shows how far a reader got into the input.
  std::size_t taken() const { return taken_; }
  const std::string& output() const { return output_; }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t taken_ = 0;
  std::string output_;
};

// encode_frame_length's bytes as a string; FrameLength.IsBigEndian pins their order.
std::string length_bytes(std::uint64_t length) {
  const auto bytes = encode_frame_length(length);
  return std::string(bytes.data(), bytes.size());
}

// The length prefix followed by the payload: "hello" gives the 8 length bytes and then 5 payload
// bytes.
std::string frame(const std::string& payload) {
  return length_bytes(payload.size()) + payload;
}

struct PayloadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted as ("e1", "t1")
};

// gtest calls this to print a failing case, so the case appears by its name rather than as its
// text.
void PrintTo(const PayloadCase& c, std::ostream* out) {
  *out << c.name;
}

class AuthPayloadParse : public ::testing::TestWithParam<PayloadCase> {};

// An accepted case must give exactly ("e1", "t1"); a refused one must be a Json error whose text
// matches exactly, including line and column.
TEST_P(AuthPayloadParse, AcceptsTheTwoFormsOnly) {
  const auto parsed = parse_auth_payload(GetParam().text);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, (AuthPayload{"e1", "t1"}));
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ReceiverError::Kind::Json);
    EXPECT_EQ(parsed.error().display(), GetParam().error);
  }
}

// The name lambda turns each case's name into the test suffix, so every name must be a valid
// identifier and unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthPayloadParse,
    ::testing::Values(
        PayloadCase{"Object", R"({"execution_id":"e1","token":"t1"})", ""},
        PayloadCase{"ObjectOtherOrderAndMembers",
                    " \n{\"x\":[1,{}],\"token\":\"t1\",\"execution_id\":\"e1\"}\t", ""},
        PayloadCase{"Array", R"(["e1","t1"])", ""},
        PayloadCase{"MissingToken", R"({"execution_id":"e1"})",
                    "Failed to parse JSON: missing field `token` at line 1 column 21"},
        PayloadCase{"Duplicate", R"({"execution_id":"e1","execution_id":"e1","token":"t1"})",
                    "Failed to parse JSON: duplicate field `execution_id` at line 1 column 35"},
        PayloadCase{"NotAString", R"({"execution_id":1,"token":"t1"})",
                    "Failed to parse JSON: invalid type: integer `1`, expected a string at line 1 column 17"},
        PayloadCase{
            "ShortArray", R"(["e1"])",
            "Failed to parse JSON: invalid length 1, expected struct AuthPayload with 2 elements at line 1 "
            "column 6"},
        PayloadCase{"LongArray", R"(["e1","t1","x"])",
                    "Failed to parse JSON: trailing characters at line 1 column 12"},
        PayloadCase{"TrailingText", R"({"execution_id":"e1","token":"t1"} x)",
                    "Failed to parse JSON: trailing characters at line 1 column 36"},
        PayloadCase{"NotJson", "hello", "Failed to parse JSON: expected value at line 1 column 1"}),
    [](const auto& info) { return info.param.name; });

// A zero length is refused as an invalid frame before any JSON parse is tried.
TEST(AuthFrame, AnEmptyFirstFrameIsInvalid) {
  MemoryStream stream(length_bytes(0));
  const auto auth = read_auth_frame(stream);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().display(), "Invalid frame: empty auth frame");
}

// The error is built from the announced length alone: taken() of 8 shows only the length prefix
// was consumed and none of the 65537 payload bytes.
TEST(AuthFrame, ALongerFrameThanTheLimitIsRefusedUnread) {
  const std::string payload(kMaxAuthFrameBytes + 1, ' ');
  MemoryStream stream(frame(payload));
  const auto auth = read_auth_frame(stream);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().kind(), ReceiverError::Kind::InvalidFrame);
  EXPECT_EQ(auth.error().display(),
            "Invalid frame: auth frame of 65537 bytes is longer than the limit of 65536 bytes");
  EXPECT_EQ(stream.taken(), 8u);
}

// The trailing spaces that pad the payload to exactly the limit are legal JSON whitespace. A chunk
// of 1000 splits the payload into about 66 reads, which the reader must gather.
TEST(AuthFrame, AFrameOfExactlyTheLimitIsRead) {
  std::string payload = R"(["e1","t1"])";
  payload.resize(kMaxAuthFrameBytes, ' ');
  MemoryStream stream(frame(payload), 1000);
  const auto auth = read_auth_frame(stream);
  ASSERT_TRUE(auth) << auth.error().display();
  EXPECT_EQ(*auth, (AuthPayload{"e1", "t1"}));
}

// There are three early ends: no bytes at all, 7 of the 8 length bytes, and 40 announced bytes of
// which only 6 arrive. All three give the same I/O error.
TEST(AuthFrame, AStreamEndingInsideTheFrameIsAnIoError) {
  for (const std::string& input :
       {std::string(), length_bytes(5).substr(0, 7), length_bytes(40) + "{\"exec"}) {
    MemoryStream stream(input);
    const auto auth = read_auth_frame(stream);
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().display(), "I/O error: connection ended before the end of the frame");
  }
}

// The largest uint64 also survives the round trip through read_frame_length unchanged.
TEST(FrameLength, IsBigEndian) {
  EXPECT_EQ(length_bytes(0x0102030405060708), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  MemoryStream stream(length_bytes(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(read_frame_length(stream).value(), std::numeric_limits<std::uint64_t>::max());
}

// The sink appends every piece and records the largest one, so a test can check that pieces never
// exceed the buffer.
struct Collected {
  std::string bytes;
  std::size_t largest_piece = 0;
  // The lambda captures this, so the Collected must outlive every use of the sink.
  PieceSink sink() {
    return [this](std::span<const char> piece) -> std::expected<void, ReceiverError> {
      bytes.append(piece.data(), piece.size());
      largest_piece = std::max(largest_piece, piece.size());
      return {};
    };
  }
};

// The total is 5 + 10000 + 1 = 10006. With a 64-byte buffer the 10000-byte frame reaches the sink
// in pieces of at most 64 bytes. The reader stops at the zero-length frame, so "after the end" is
// never taken.
TEST(DataFrames, StreamThroughTheBufferInOrderAndCountEveryPayloadByte) {
  const std::string big(10000, 'x');
  MemoryStream stream(frame("hello") + frame(big) + frame("!") + length_bytes(0) + "after the end");
  std::vector<char> buffer(64);
  Collected collected;
  const auto total = copy_data_frames(stream, buffer, collected.sink());
  ASSERT_TRUE(total) << total.error().display();
  EXPECT_EQ(*total, 10006u);
  EXPECT_EQ(collected.bytes, "hello" + big + "!");
  EXPECT_LE(collected.largest_piece, 64u);
  // Nothing past the end frame is read.
  EXPECT_EQ(stream.taken(), 8u + 5 + 8 + 10000 + 8 + 1 + 8);
}

// A zero-length frame first ends the stream at once: the total is 0 and the sink is never called.
TEST(DataFrames, AnEndFrameAtOnceIsAnEmptyFile) {
  MemoryStream stream(length_bytes(0));
  std::vector<char> buffer(16);
  Collected collected;
  EXPECT_EQ(copy_data_frames(stream, buffer, collected.sink()).value(), 0u);
  EXPECT_EQ(collected.bytes, "");
}

// About 2^62 bytes are announced but only 10 follow. A 4-byte buffer shows that nothing of the
// announced size is set aside, and the 10 bytes still reach the sink before the early-end error.
TEST(DataFrames, AHugeAnnouncedLengthIsAnEarlyEndAfterTheBytesThatCame) {
  MemoryStream stream(frame("ab") + length_bytes(std::uint64_t{1} << 62) + "0123456789");
  std::vector<char> buffer(4);
  Collected collected;
  const auto total = copy_data_frames(stream, buffer, collected.sink());
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().display(), "I/O error: connection ended before the end of the frame");
  EXPECT_EQ(collected.bytes, "ab0123456789");
}

// A 2-byte buffer splits "abcdef" into three pieces. The second call fails with io(28), and calls
// staying at 2 shows no piece is passed on after a failure. The sink's error is returned
// unchanged.
TEST(DataFrames, ASinkFailureStopsTheStream) {
  MemoryStream stream(frame("abcdef") + length_bytes(0));
  std::vector<char> buffer(2);
  int calls = 0;
  const PieceSink failing = [&calls](std::span<const char>) -> std::expected<void, ReceiverError> {
    if (++calls == 2) return std::unexpected(ReceiverError::io(28));
    return {};
  };
  const auto total = copy_data_frames(stream, buffer, failing);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().display(), "I/O error: No space left on device (os error 28)");
  EXPECT_EQ(calls, 2);
}

// The reply uses the same framing as the data: an 8-byte length followed by the payload.
TEST(ReplyFrame, IsTheLengthThenThePayload) {
  MemoryStream stream("");
  ASSERT_TRUE(write_frame(stream, "AUTH_FAILED: Token expired"));
  EXPECT_EQ(stream.output(), frame("AUTH_FAILED: Token expired"));
}

}  // namespace
}  // namespace zyr::agent_receiver
