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

#include "core/protocols/sftp_host_patterns.hpp"
#include "core/protocols/sftp_keys.hpp"
#include "util/file_io.hpp"

namespace zyr::core::protocols::sftp {
namespace {

// A key type as known_hosts names it, and the host-key algorithms that
// produce it.
struct KeyKind {
  std::string_view name;
  std::array<std::string_view, 3> algorithms;  // unused slots are empty
};

// Most wanted first, as OpenSSH orders its defaults.
constexpr std::array<KeyKind, 6> kKeyKinds{{
    {"ssh-ed25519", {"ssh-ed25519"}},
    {"ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}},
    {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}},
    {"ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521"}},
    {"ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
    {"ssh-dss", {"ssh-dss"}},
}};

constexpr std::uint16_t kSshPort = 22;

// A known-hosts file larger than this is refused rather than read.
constexpr std::size_t kKnownHostsMaxBytes = std::size_t{64} << 20;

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

// "ssh-ed25519 key SHA256:…", the way an operator compares it with the server.
std::string describe_key(std::string_view type, std::string_view blob) {
  return fmt::format("{} key {}", type, key_fingerprint(blob));
}

}  // namespace

std::string known_hosts_path() {
  if (const char* chosen = ::getenv(kKnownHostsVariable); chosen != nullptr && *chosen != '\0') return chosen;
  return home_folder() + "/.ssh/known_hosts";
}

std::string known_hosts_name(const std::string& host, std::uint16_t port) {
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

std::expected<KnownHosts, std::string> KnownHosts::load(std::string path) {
  auto content = files::read_file(path, kKnownHostsMaxBytes);
  if (!content &&
      !(content.error().kind == files::ReadFileError::Kind::Os && content.error().os_errno == ENOENT)) {
    return std::unexpected(
        fmt::format("the known-hosts file {} cannot be read: {}", path, content.error().display()));
  }
  KnownHosts store(std::move(path));
  std::string_view rest = content ? std::string_view(*content) : std::string_view();
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const auto end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    store.add_line(line, number);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return store;
}

void KnownHosts::add_line(std::string_view line, std::size_t number) {
  std::string_view fields = line;
  Entry entry;
  entry.line = number;
  std::string_view hosts = next_field(fields);
  if (hosts.empty() || hosts.starts_with('#')) return;
  if (hosts.starts_with('@')) {
    if (hosts == "@revoked") {
      entry.marker = Marker::Revoked;
    } else if (hosts == "@cert-authority") {
      entry.marker = Marker::CertAuthority;
    } else {
      return;  // a marker OpenSSH does not know makes it skip the line
    }
    hosts = next_field(fields);
  }
  const std::string_view type = next_field(fields);
  auto blob = base64_decode(next_field(fields));
  // OpenSSH reads the type from the blob and skips a line that names another.
  if (!blob || key_blob_type(*blob) != type) return;
  // A marked line's key may be of any type; a plain line of a type we cannot
  // be presented is no key for the server.
  if (entry.marker == Marker::None && kind_named(type) == nullptr) return;
  entry.hosts = hosts;
  entry.type = type;
  entry.blob = std::move(*blob);
  entries_.push_back(std::move(entry));
}

std::vector<const KnownHosts::Entry*> KnownHosts::entries_for(const std::string& host,
                                                              std::uint16_t port) const {
  const std::string name = known_hosts_name(host, port);
  std::vector<const Entry*> found;
  for (const auto& entry : entries_) {
    if (match_host_field(entry.hosts, name) == HostMatch::Matched) found.push_back(&entry);
  }
  return found;
}

std::vector<std::string_view> KnownHosts::held_types(const std::string& host, std::uint16_t port) const {
  const auto entries = entries_for(host, port);
  std::vector<std::string_view> held;
  for (const auto& kind : kKeyKinds) {
    const bool holds = std::any_of(entries.begin(), entries.end(), [&](const Entry* entry) {
      return entry->marker == Marker::None && entry->type == kind.name;
    });
    if (holds) held.push_back(kind.name);
  }
  return held;
}

std::vector<std::string_view> KnownHosts::checkable_types(const std::string& host, std::uint16_t port) const {
  auto held = held_types(host, port);
  if (held.empty() && port != kSshPort) held = held_types(host, kSshPort);
  return held;
}

void KnownHosts::prefer_known_algorithms(LIBSSH2_SESSION* session, const std::string& host,
                                         std::uint16_t port) const {
  const auto held = checkable_types(host, port);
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
  const auto held = checkable_types(host, port);
  return held.size() == 1 && held.front() == "ssh-rsa";
}

std::expected<void, std::string> KnownHosts::verify(LIBSSH2_SESSION* session, const std::string& host,
                                                    std::uint16_t port) const {
  const auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("Host key verification failed for {}:{}: {}", host, port, why));
  };
  std::size_t length = 0;
  int hostkey_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key = libssh2_session_hostkey(session, &length, &hostkey_type);
  if (key == nullptr) return failed("the server presented no host key");
  const std::string_view blob(key, length);
  const std::string_view type = key_blob_type(blob).value_or("unknown");
  const std::string presented = describe_key(type, blob);
  const bool revoked = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.marker == Marker::Revoked && entry.blob == blob;
  });
  if (revoked) {
    return failed(
        fmt::format("the server's {} is marked @revoked in the known-hosts file {}", presented, path_));
  }
  const std::string name = known_hosts_name(host, port);
  const Entry* different = nullptr;
  const Entry* authority = nullptr;
  for (const Entry* entry : entries_for(host, port)) {
    if (entry->marker == Marker::CertAuthority && authority == nullptr) authority = entry;
    if (entry->marker != Marker::None) continue;
    if (entry->blob == blob) return {};
    if (entry->type == type && different == nullptr) different = entry;
  }
  // With no key at all for the port, OpenSSH takes a line for the bare name
  // that holds exactly this key, as the user's trust in it for another port.
  if (port != kSshPort && held_types(host, port).empty()) {
    for (const Entry* entry : entries_for(host, kSshPort)) {
      if (entry->marker == Marker::None && entry->blob == blob) return {};
    }
  }
  if (different != nullptr) {
    return failed(fmt::format(
        "the known-hosts file {} holds a different key for {} on line {} ({}) than the server's {}", path_,
        name, different->line, describe_key(different->type, different->blob), presented));
  }
  if (authority != nullptr) {
    return failed(
        fmt::format("the known-hosts file {} names {} only in a @cert-authority line (line {}), and host "
                    "certificates are not supported (the server presented its {})",
                    path_, name, authority->line, presented));
  }
  // Keys of other types are no mismatch, but saying "no key" would send the
  // operator looking for an entry that is there.
  if (const auto held = held_types(host, port); !held.empty()) {
    return failed(
        fmt::format("the known-hosts file {} holds no {} key for {}, only {} (the server presented its {})",
                    path_, type, name, fmt::join(held, ", "), presented));
  }
  return failed(fmt::format("the known-hosts file {} has no key for {} (the server presented its {})", path_,
                            name, presented));
}

}  // namespace zyr::core::protocols::sftp
