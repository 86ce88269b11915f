#include "util/uuid.hpp"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace zyr::uuid {
namespace {

// Fills `out` from the kernel's random source. getrandom(2) without flags
// blocks only until the pool is first initialised and then never fails but
// for EINTR or a short read on a signal; both are retried. Any other failure
// means the kernel cannot give randomness at all, and an identifier that is
// not random would collide, so the process stops instead.
void fill_random(std::array<std::uint8_t, 16>& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      static constexpr char kMessage[] = "fatal: getrandom(2) failed; cannot make a random UUID\n";
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // RFC 9562 section 5.4: version 4 in the high nibble of byte 6, variant
  // bits 10 in the top of byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace zyr::uuid
