#pragma once
// The strict host-key check of the SFTP handler over libssh2's known-hosts
// facility (OpenSSH known_hosts format), with the file's @revoked lines honoured
// by our own reading. There is no trust on first use: a key the file does not
// hold fails the connection.

#include <libssh2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyr::core::protocols::sftp {

// The environment variable that names another known-hosts file.
inline constexpr const char* kKnownHostsVariable = "ZYR_KNOWN_HOSTS";

// ZYR_KNOWN_HOSTS when set and not empty, else $HOME/.ssh/known_hosts (the home
// folder from the password database when HOME is unset or empty).
std::string known_hosts_path();

// The name under which OpenSSH files a server: `host` on port 22,
// `[host]:port` on any other.
std::string known_hosts_name(const std::string& host, std::uint16_t port);

// The host-key algorithm preference for a server whose stored keys are of the
// types `held` (as known_hosts names them: "ssh-ed25519", "ssh-rsa", …): for
// each held type in turn the algorithms that produce it, most wanted first
// (rsa-sha2-512, rsa-sha2-256, ssh-rsa for an RSA key), then the other
// algorithms in `supported`'s order. Only algorithms in `supported` appear;
// empty when `held` is.
std::string hostkey_preference(std::span<const std::string_view> held,
                               std::span<const std::string_view> supported);

class KnownHosts final {
 public:
  // Reads `path` into a store bound to `session`. The keys of `@revoked` lines
  // are refused for every server, whatever their host patterns say: a revoked
  // key is never accepted, even where another line lists it for the server.
  // `@cert-authority` lines are ignored (no host certificates are accepted), as
  // are lines libssh2 cannot parse (unknown key types); neither ends the read.
  // A missing file gives an empty store, so every check fails. The errors: "the
  // known-hosts file {path} cannot be read: {why}" for a file that exists but
  // cannot be read (a folder, no permission, over 64 MiB), or a libssh2
  // allocation failure.
  [[nodiscard]] static std::expected<KnownHosts, std::string> load(LIBSSH2_SESSION* session,
                                                                   std::string path);

  // Before the handshake: puts the host-key algorithms of the key types the
  // store holds for the server first in the session's preference list (see
  // hostkey_preference), so that a server with several host keys presents one
  // that can be checked. Changes nothing when the store holds none.
  void prefer_known_algorithms(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port) const;

  // Whether every key the store holds for the server is an ssh-rsa key (and
  // there is one): the known cause of a failed key exchange with a library
  // that has no rsa-sha2.
  bool holds_only_rsa(const std::string& host, std::uint16_t port) const;

  // After the handshake: the key the server presented must be in the store
  // under the server's name with its key type, and must not be revoked. The
  // error names host and port and says whether the key is revoked, or the
  // store has no key for the server, only keys of other types (named), or a
  // different one.
  [[nodiscard]] std::expected<void, std::string> verify(LIBSSH2_SESSION* session, const std::string& host,
                                                        std::uint16_t port) const;

 private:
  struct Free {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
  };
  KnownHosts(LIBSSH2_KNOWNHOSTS* hosts, std::string path) : hosts_(hosts), path_(std::move(path)) {}

  void add_line(std::string_view line);
  // The key types the store holds for the server, most wanted first.
  std::vector<std::string_view> held_types(const std::string& host, std::uint16_t port) const;

  std::unique_ptr<LIBSSH2_KNOWNHOSTS, Free> hosts_;
  std::string path_;
  std::vector<std::string> revoked_;  // key blobs in the SSH wire form
};

}  // namespace zyr::core::protocols::sftp
