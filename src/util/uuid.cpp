#include "util/uuid.hpp"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zyr::uuid {
namespace {

// Fills `out` from the kernel's random source. getrandom(2) without flags
// blocks only until the pool is first initialised and then never fails but
// for EINTR or a short read on a signal; both are retried. Any other failure
// means the kernel cannot give randomness at all, and an identifier that is
// not random would collide, so the process stops instead.
constexpr char kHex[] = "0123456789abcdef";

// Where the hyphenated form has its hyphens.
constexpr bool is_hyphen_place(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != lower_prefix[i]) return false;
  }
  return true;
}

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

  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::expected<std::string, std::string> parse(std::string_view text, UrnPrefix urn_prefix) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  std::string_view body = text;
  const bool urn = urn_prefix == UrnPrefix::AnyCase ? starts_with_ignoring_case(body, kUrnPrefix)
                                                    : body.starts_with(kUrnPrefix);
  if (urn) {
    body.remove_prefix(kUrnPrefix.size());
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}'))
      return std::unexpected(std::string("invalid form: an opening brace without a closing one"));
    body = body.substr(1, body.size() - 2);
  }
  const bool wrapped = body.size() != text.size();
  if (body.size() != 36 && (wrapped || body.size() != 32))
    return std::unexpected(fmt::format(
        "invalid length: expected 32 hexadecimal digits or the hyphenated form of 36 characters, found {} "
        "bytes",
        body.size()));
  const bool hyphenated = body.size() == 36;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && is_hyphen_place(i)) {
      if (body[i] != '-')
        return std::unexpected(fmt::format(
            "invalid group structure: expected a hyphen at character {} of the hyphenated form", i + 1));
      out += '-';
      continue;
    }
    const int value = text::hex_digit_value(body[i]);
    if (value < 0)
      return std::unexpected(
          fmt::format("invalid character: expected a hexadecimal digit at character {} of the UUID", i + 1));
    if (!hyphenated && is_hyphen_place(out.size())) out += '-';
    out += kHex[value];
  }
  return out;
}

}  // namespace zyr::uuid
