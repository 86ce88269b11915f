#pragma once
// The buffer of the C library's reentrant account lookups (getpwuid_r,
// getgrgid_r, getpwent_r …): the sizes it suggests are only hints, and an
// entry with many members needs more, up to a bound past which the lookup
// fails with ERANGE.

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace zyr::nss {

inline constexpr std::size_t kMaxBuffer = std::size_t{1} << 24;

// A buffer of the size sysconf suggests for `hint` (_SC_GETPW_R_SIZE_MAX,
// _SC_GETGR_R_SIZE_MAX), or 1024 bytes.
inline std::vector<char> first_buffer(int hint) {
  const long suggested = ::sysconf(hint);
  return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
}

// Runs `look` (a *_r lookup into `buffer`, returning its error number) until
// it is not interrupted and the buffer is large enough; its last result.
template <typename Look>
int with_room(std::vector<char>& buffer, Look look) {
  while (true) {
    const int rc = look();
    if (rc == EINTR) continue;
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc;
  }
}

}  // namespace zyr::nss
