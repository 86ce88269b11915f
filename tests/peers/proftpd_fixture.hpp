#pragma once
// ProFTPD's SFTP module as a second real SFTP server for tests: Debian 12's
// proftpd binary and modules as scripts/install-deps.sh unpacked them into the
// deps folder (never installed: the package would remove vsftpd), run in the
// foreground on 127.0.0.1 with its libraries on LD_LIBRARY_PATH, a throw-away
// configuration, an ed25519 host key and one authorised user key. Sessions run
// as the dedicated test account, confined to remote_folder(). It is stopped
// with its session processes on destruction.
//
// Root only: ProFTPD switches each session to the logged-in account.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace zyr::testing {

struct ProftpdOptions {
  // The channel window and packet size that operators set for old clients:
  // 32 KiB and 4 KiB, where ProFTPD's own are megabytes and 32 KiB.
  bool small_window = false;
  // The ciphers it offers (SFTPCiphers, space-separated); its own when empty.
  std::string ciphers;
};

class ProftpdServer final {
 public:
  // Writes the keys and the configuration, starts ProFTPD on a free port and
  // waits until it accepts connections. The error says why it could not (its
  // log included).
  static std::expected<std::unique_ptr<ProftpdServer>, std::string> start(ProftpdOptions options = {});

  // Only `start` can make one.
  class Key {
    friend class ProftpdServer;
    Key() = default;
  };
  explicit ProftpdServer(Key) {}
  ~ProftpdServer();
  ProftpdServer(const ProftpdServer&) = delete;
  ProftpdServer& operator=(const ProftpdServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  // The authorised ed25519 private key, without a passphrase.
  std::filesystem::path key_path() const { return folder_ / "user_key"; }
  // "[127.0.0.1]:<port> ssh-ed25519 AAAA…".
  std::string known_hosts_line() const;
  // The session's root: a relative remote path names a file in it.
  std::filesystem::path remote_folder() const { return folder_ / "remote"; }
  // Writes `content` to remote_folder()/name, owned by user(); returns the path.
  std::filesystem::path put_remote_file(std::string_view name, std::string_view content) const;
  // What ProFTPD and its SFTP module logged so far.
  std::string log() const;

 private:
  std::expected<void, std::string> launch(const ProftpdOptions& options);

  TempDir temp_;
  std::filesystem::path folder_ = temp_.path();
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zyr::testing
