#include "core/protocols/sftp_known_hosts.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/protocols/sftp_errors.hpp"
#include "core/protocols/sftp_keys.hpp"
#include "util/file_io.hpp"

namespace zyr::core::protocols::sftp {
namespace {

// A key type as the three libssh2 interfaces name it: the type the session
// reports for the server's key, the known-hosts type bits, and the host-key
// algorithms that produce it.
struct KeyKind {
  int hostkey_type;
  int known_hosts_type;
  std::string_view name;
  std::array<std::string_view, 3> algorithms;  // unused slots are empty
};

// Most wanted first, as OpenSSH orders its defaults.
constexpr std::array<KeyKind, 6> kKeyKinds{{
    {LIBSSH2_HOSTKEY_TYPE_ED25519, LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519", {"ssh-ed25519"}},
    {LIBSSH2_HOSTKEY_TYPE_ECDSA_256,
     LIBSSH2_KNOWNHOST_KEY_ECDSA_256,
     "ecdsa-sha2-nistp256",
     {"ecdsa-sha2-nistp256"}},
    {LIBSSH2_HOSTKEY_TYPE_ECDSA_384,
     LIBSSH2_KNOWNHOST_KEY_ECDSA_384,
     "ecdsa-sha2-nistp384",
     {"ecdsa-sha2-nistp384"}},
    {LIBSSH2_HOSTKEY_TYPE_ECDSA_521,
     LIBSSH2_KNOWNHOST_KEY_ECDSA_521,
     "ecdsa-sha2-nistp521",
     {"ecdsa-sha2-nistp521"}},
    {LIBSSH2_HOSTKEY_TYPE_RSA,
     LIBSSH2_KNOWNHOST_KEY_SSHRSA,
     "ssh-rsa",
     {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
    {LIBSSH2_HOSTKEY_TYPE_DSS, LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss", {"ssh-dss"}},
}};

// A known-hosts file larger than this is refused rather than read.
constexpr std::size_t kKnownHostsMaxBytes = std::size_t{64} << 20;

const KeyKind* kind_of_hostkey(int hostkey_type) {
  for (const auto& kind : kKeyKinds) {
    if (kind.hostkey_type == hostkey_type) return &kind;
  }
  return nullptr;
}

const KeyKind* kind_named(std::string_view name) {
  for (const auto& kind : kKeyKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::string_view kBlanks = " \t";

// The next blank-separated field of `line`, which loses it.
std::string_view next_field(std::string_view& line) {
  const auto start = std::min(line.find_first_not_of(kBlanks), line.size());
  const auto end = std::min(line.find_first_of(kBlanks, start), line.size());
  const std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

std::string home_folder() {
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::array<char, 4096> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// RFC 4648 base64 without padding: the form OpenSSH prints fingerprints in.
std::string base64_unpadded(std::span<const unsigned char> bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// "ssh-ed25519 key SHA256:…", the way an operator compares it with the server.
std::string describe_server_key(LIBSSH2_SESSION* session, const KeyKind* kind) {
  const std::string_view name = kind != nullptr ? kind->name : "unknown";
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (hash == nullptr) return fmt::format("{} key", name);
  constexpr std::size_t kSha256Bytes = 32;
  return fmt::format("{} key SHA256:{}", name,
                     base64_unpadded({reinterpret_cast<const unsigned char*>(hash), kSha256Bytes}));
}

}  // namespace

std::string known_hosts_path() {
  if (const char* chosen = ::getenv(kKnownHostsVariable); chosen != nullptr && *chosen != '\0') return chosen;
  return home_folder() + "/.ssh/known_hosts";
}

std::string known_hosts_name(const std::string& host, std::uint16_t port) {
  constexpr std::uint16_t kSshPort = 22;
  return port == kSshPort ? host : fmt::format("[{}]:{}", host, port);
}

std::string hostkey_preference(std::span<const std::string_view> held,
                               std::span<const std::string_view> supported) {
  std::vector<std::string_view> order;
  for (const auto type : held) {
    const KeyKind* kind = kind_named(type);
    if (kind == nullptr) continue;
    for (const auto algorithm : kind->algorithms) {
      if (contains(supported, algorithm) && !contains(order, algorithm)) order.push_back(algorithm);
    }
  }
  if (order.empty()) return {};
  for (const auto algorithm : supported) {
    if (!contains(order, algorithm)) order.push_back(algorithm);
  }
  return fmt::format("{}", fmt::join(order, ","));
}

std::expected<KnownHosts, std::string> KnownHosts::load(LIBSSH2_SESSION* session, std::string path) {
  auto content = files::read_file(path, kKnownHostsMaxBytes);
  if (!content &&
      !(content.error().kind == files::ReadFileError::Kind::Os && content.error().os_errno == ENOENT)) {
    return std::unexpected(
        fmt::format("the known-hosts file {} cannot be read: {}", path, content.error().display()));
  }
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session);
  if (hosts == nullptr) return std::unexpected(last_error_text(session));
  KnownHosts store(hosts, std::move(path));
  // libssh2_knownhost_readfile stops at the first line it cannot parse; one
  // line at a time skips such lines and keeps every entry after them.
  std::string_view rest = content ? std::string_view(*content) : std::string_view();
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    store.add_line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return store;
}

void KnownHosts::add_line(std::string_view line) {
  std::string_view fields = line;
  const std::string_view first = next_field(fields);
  if (first.empty()) return;
  // libssh2 1.10 knows no markers: it would read "@revoked" as a host name.
  if (first.starts_with('@')) {
    if (first != "@revoked") return;
    next_field(fields);  // host patterns: a revoked key is refused for every host
    next_field(fields);  // key type: the blob names it too
    if (auto blob = base64_decode(next_field(fields))) revoked_.push_back(std::move(*blob));
    return;
  }
  // A NUL-terminated copy, as libssh2's own readfile passes the lines of fgets.
  const std::string terminated(line);
  [[maybe_unused]] const int skipped_when_negative = libssh2_knownhost_readline(
      hosts_.get(), terminated.c_str(), terminated.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
}

std::vector<std::string_view> KnownHosts::held_types(const std::string& host, std::uint16_t port) const {
  const std::string name = known_hosts_name(host, port);
  // A probe key that equals no stored key: the check then answers "mismatch"
  // exactly when the store holds a key of that type for the server, which tells
  // the types it holds without reading entries (hashed names included).
  static constexpr char kProbe[] = {'\0'};
  std::vector<std::string_view> held;
  for (const auto& kind : kKeyKinds) {
    const int outcome = libssh2_knownhost_checkp(
        hosts_.get(), name.c_str(), -1, kProbe, sizeof kProbe,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind.known_hosts_type, nullptr);
    if (outcome == LIBSSH2_KNOWNHOST_CHECK_MISMATCH || outcome == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
      held.push_back(kind.name);
    }
  }
  return held;
}

void KnownHosts::prefer_known_algorithms(LIBSSH2_SESSION* session, const std::string& host,
                                         std::uint16_t port) const {
  const auto held = held_types(host, port);
  if (held.empty()) return;
  const char** names = nullptr;
  const int count = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &names);
  if (count <= 0 || names == nullptr) return;
  const std::vector<std::string_view> supported(names, names + count);
  const std::string preference = hostkey_preference(held, supported);
  libssh2_free(session, static_cast<void*>(names));
  // A refused preference leaves libssh2's own order; the check after the
  // handshake still decides.
  if (!preference.empty()) {
    [[maybe_unused]] const int ignored =
        libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, preference.c_str());
  }
}

bool KnownHosts::holds_only_rsa(const std::string& host, std::uint16_t port) const {
  const auto held = held_types(host, port);
  return held.size() == 1 && held.front() == "ssh-rsa";
}

std::expected<void, std::string> KnownHosts::verify(LIBSSH2_SESSION* session, const std::string& host,
                                                    std::uint16_t port) const {
  const auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("Host key verification failed for {}:{}: {}", host, port, why));
  };
  std::size_t length = 0;
  int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key = libssh2_session_hostkey(session, &length, &type);
  if (key == nullptr) return failed("the server presented no host key");
  const KeyKind* kind = kind_of_hostkey(type);
  if (std::find(revoked_.begin(), revoked_.end(), std::string_view(key, length)) != revoked_.end()) {
    return failed(fmt::format("the server's {} is marked @revoked in the known-hosts file {}",
                              describe_server_key(session, kind), path_));
  }
  const int type_bits = kind != nullptr ? kind->known_hosts_type : LIBSSH2_KNOWNHOST_KEY_UNKNOWN;

  const std::string name = known_hosts_name(host, port);
  const int outcome = libssh2_knownhost_checkp(
      hosts_.get(), name.c_str(), -1, key, length,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type_bits, nullptr);
  switch (outcome) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return failed(fmt::format("the known-hosts file {} holds a different key for {} than the server's {}",
                                path_, name, describe_server_key(session, kind)));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: {
      // Keys of other types are no mismatch, but saying "no key" would send the
      // operator looking for an entry that is there.
      if (const auto held = held_types(host, port); !held.empty()) {
        return failed(fmt::format(
            "the known-hosts file {} holds no {} key for {}, only {} (the server presented its {})", path_,
            kind != nullptr ? kind->name : "unknown", name, fmt::join(held, ", "),
            describe_server_key(session, kind)));
      }
      return failed(fmt::format("the known-hosts file {} has no key for {} (the server presented its {})",
                                path_, name, describe_server_key(session, kind)));
    }
    default:
      return failed(
          fmt::format("the key could not be checked against {}: {}", path_, last_error_text(session)));
  }
}

}  // namespace zyr::core::protocols::sftp
