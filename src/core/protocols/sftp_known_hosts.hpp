#pragma once
// The strict host-key check of the SFTP handler against an OpenSSH known_hosts
// file, read as OpenSSH reads it (sftp_host_patterns.hpp for the host field):
// the key the server presented is compared with the keys of the lines that
// name the server. There is no trust on first use: a key the file does not
// hold fails the connection.

#include <libssh2.h>

#include <cstdint>
#include <expected>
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
  // Reads `path`. Comments, blank lines, lines ending in CR LF and lines whose
  // key cannot be read (an unknown key type, a blob that is not base64 or not of
  // the type the line names) are taken as OpenSSH takes them; none ends the
  // read. The keys of `@revoked` lines are refused for every server, whatever
  // their host patterns say. `@cert-authority` lines accept nothing (no host
  // certificates are accepted); they only change the refusal's text. A missing
  // file gives an empty store, so every check fails. The error: "the
  // known-hosts file {path} cannot be read: {why}" for a file that exists but
  // cannot be read (a folder, no permission, over 64 MiB).
  [[nodiscard]] static std::expected<KnownHosts, std::string> load(std::string path);

  // Before the handshake: puts the host-key algorithms of the key types the
  // store holds for the server first in the session's preference list (see
  // hostkey_preference), so that a server with several host keys presents one
  // that can be checked. Changes nothing when the store holds none.
  void prefer_known_algorithms(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port) const;

  // Whether every key the store holds for the server is an ssh-rsa key (and
  // there is one): the known cause of a failed key exchange with a library
  // that has no rsa-sha2.
  bool holds_only_rsa(const std::string& host, std::uint16_t port) const;

  // After the handshake: the key the server presented must be the key of a
  // line that names the server, and must not be revoked. As OpenSSH does, a
  // server on a port other than 22 for which no "[host]:port" line holds a
  // key is also accepted by a line for the bare host name that
  // holds exactly the presented key. The error names host
  // and port and says which it was: the key is revoked; a line for the server
  // holds another key of that type (its line and fingerprint named); only
  // @cert-authority lines name the server; the store holds only keys of other
  // types (named); or no line names the server.
  [[nodiscard]] std::expected<void, std::string> verify(LIBSSH2_SESSION* session, const std::string& host,
                                                        std::uint16_t port) const;

 private:
  enum class Marker { None, Revoked, CertAuthority };
  struct Entry {
    Marker marker = Marker::None;
    std::size_t line = 0;  // from 1, for the operator
    std::string hosts;     // the host field, as sftp_host_patterns.hpp reads it
    std::string type;      // the key type the line names, which its blob carries too
    std::string blob;      // the key in the SSH wire form
  };

  explicit KnownHosts(std::string path) : path_(std::move(path)) {}

  void add_line(std::string_view line, std::size_t number);
  // The lines that name the server, in the file's order.
  std::vector<const Entry*> entries_for(const std::string& host, std::uint16_t port) const;
  // The key types of the plain lines for the server, most wanted first.
  std::vector<std::string_view> held_types(const std::string& host, std::uint16_t port) const;
  // Those of the server's port, else those of its bare name (see verify).
  std::vector<std::string_view> checkable_types(const std::string& host, std::uint16_t port) const;

  std::string path_;
  std::vector<Entry> entries_;
};

}  // namespace zyr::core::protocols::sftp
