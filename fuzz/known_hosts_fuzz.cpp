// libFuzzer entry for reading a known-hosts file (OpenSSH format, markers and
// hashed names included). The input is the file; the first field of its first
// line, up to a comma, is the server asked about. Any file must load and answer
// the questions asked before a handshake without a fault.

#include <sys/mman.h>
#include <unistd.h>

#include <libssh2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocols/sftp_known_hosts.hpp"

namespace {

using zyr::core::protocols::sftp::KnownHosts;

// One session and one in-memory file for the whole run: the store reads a
// path, and /proc/self/fd names the file without touching a disk.
struct Fixture {
  LIBSSH2_SESSION* session = nullptr;
  int fd = -1;
  std::string path;
  Fixture() {
    if (libssh2_init(0) != 0) __builtin_trap();
    session = libssh2_session_init();
    fd = ::memfd_create("known_hosts", MFD_CLOEXEC);
    if (session == nullptr || fd < 0) __builtin_trap();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void write(std::string_view content) const {
    if (::ftruncate(fd, 0) != 0) __builtin_trap();
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n <= 0) __builtin_trap();
      done += static_cast<std::size_t>(n);
    }
  }
};

std::string first_host(std::string_view content) {
  const auto start = content.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "example.com";
  content.remove_prefix(start);
  const auto end = content.find_first_of(" \t\n,");
  const std::string_view host = content.substr(0, end);
  return host.empty() ? "example.com" : std::string(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  fixture.write(content);
  const auto store = KnownHosts::load(fixture.path);
  if (!store) __builtin_trap();
  const std::string host = first_host(content);
  for (const std::uint16_t port : {std::uint16_t{22}, std::uint16_t{2222}}) {
    [[maybe_unused]] const bool only_rsa = store->holds_only_rsa(host, port);
    store->prefer_known_algorithms(fixture.session, host, port);
  }
  return 0;
}
