// libFuzzer entry for the RFC 3339 reader, which reads instants that the
// dashboard and the database hand back. Any input must fail with the reader's
// message or give an instant that both written forms read back to: exactly
// for the stored form, to the microsecond for the log form (where that
// microsecond is an instant at all).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto instant = zyr::time::parse_rfc3339(text);
  if (!instant) {
    if (!instant.error().starts_with("invalid RFC 3339 date-time: ")) __builtin_trap();
    return 0;
  }
  const auto stored = zyr::time::parse_rfc3339(zyr::time::format_rfc3339_store(*instant));
  if (!stored || *stored != *instant) __builtin_trap();
  // The log form rounds down, which takes the first microsecond of the range
  // out of it.
  const auto logged = zyr::time::parse_rfc3339(zyr::time::format_rfc3339_log(*instant));
  const auto microsecond = std::chrono::floor<std::chrono::microseconds>(*instant);
  const auto first_microsecond = std::chrono::ceil<std::chrono::microseconds>(zyr::time::UtcTime::min());
  if (logged ? std::chrono::floor<std::chrono::microseconds>(*logged) != microsecond
             : microsecond >= first_microsecond) {
    __builtin_trap();
  }
  return 0;
}
