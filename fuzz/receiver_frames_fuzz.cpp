// libFuzzer entry for the agent receiver's frame and authentication reader:
// the input is what a peer sends. Whatever it is, the reader must fail with
// an error or accept, never read past the first frame's bound, and hand every
// data byte over in pieces no larger than its buffer, counting exactly what
// it handed over when the end frame came.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "agent_receiver/frames.hpp"

namespace {

using zyr::agent_receiver::ReceiverError;

class InputStream final : public zyr::agent_receiver::ByteStream {
 public:
  explicit InputStream(std::string_view input) : input_(input) {}
  std::expected<std::size_t, ReceiverError> read_some(std::span<char> buffer) override {
    // Uneven pieces, as a socket delivers them.
    const std::size_t n = std::min({buffer.size(), input_.size(), std::size_t{1} + taken_ % 7919});
    std::copy_n(input_.data(), n, buffer.data());
    input_.remove_prefix(n);
    taken_ += n;
    return n;
  }
  std::expected<void, ReceiverError> write_all(std::span<const char>) override { return {}; }
  std::size_t taken() const { return taken_; }

 private:
  std::string_view input_;
  std::size_t taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto auth = zyr::agent_receiver::read_auth_frame(stream);
  if (stream.taken() > 8 + zyr::agent_receiver::kMaxAuthFrameBytes) __builtin_trap();
  if (!auth) return 0;

  std::array<char, 97> buffer{};
  std::uint64_t handed_over = 0;
  const zyr::agent_receiver::PieceSink sink =
      [&](std::span<const char> piece) -> std::expected<void, ReceiverError> {
    if (piece.empty() || piece.size() > buffer.size()) __builtin_trap();
    handed_over += piece.size();
    return {};
  };
  const std::size_t before = stream.taken();
  const auto total = zyr::agent_receiver::copy_data_frames(stream, buffer, sink);
  if (handed_over > stream.taken() - before) __builtin_trap();
  if (total && *total != handed_over) __builtin_trap();
  return 0;
}
