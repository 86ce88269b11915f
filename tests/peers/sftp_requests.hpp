#pragma once
// Requests as a test SFTP server saw them, read back from its log.

#include <cstdint>
#include <ostream>

namespace zyr::testing {

// One write request.
struct SftpWrite {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const SftpWrite&) const = default;
  // How GoogleTest shows one.
  friend void PrintTo(const SftpWrite& write, std::ostream* out) {
    *out << "{off " << write.offset << ", len " << write.length << "}";
  }
};

// One read request: where it starts and how many bytes it asks for.
struct SftpRead {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const SftpRead&) const = default;
  // How GoogleTest shows one.
  friend void PrintTo(const SftpRead& read, std::ostream* out) {
    *out << "{off " << read.offset << ", len " << read.length << "}";
  }
};

}  // namespace zyr::testing
