#pragma once
// A real OpenSSH server for tests: /usr/sbin/sshd in the foreground on
// 127.0.0.1 with a free port, a throw-away configuration, host keys and user
// keys in its own temporary folder, the internal SFTP server, and no PAM. It is
// stopped by its pid (with the connection processes it forked) on destruction.
//
// As root the tests log in as a dedicated account, created on first use with a
// known password (idempotent, serialised across test processes by a lock file);
// password logins need it, because sshd without PAM checks the password
// database. Without root the current user logs in by key only.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peers/sftp_requests.hpp"
#include "support/temp_dir.hpp"

namespace zyr::testing {

struct SshdOptions {
  // A second host key (ecdsa-sha2-nistp256) besides the ed25519 one, so that
  // the client's choice of host-key algorithm matters.
  bool ecdsa_host_key = false;
  // An RSA host key in place of the ed25519 one: the server then offers only
  // rsa-sha2 host-key algorithms (OpenSSH 8.8 dropped ssh-rsa).
  bool rsa_host_key_only = false;
  // Authorised RSA user keys, rsa_key_path() and rsa_passphrase_key_path().
  bool rsa_user_key = false;
  // OpenSSH's sftp-server program in place of internal-sftp, logging each
  // request it serves, as sftp_log(), sftp_writes() and sftp_reads() read them.
  bool log_sftp_requests = false;
  // sshd's `Ciphers` list (one cipher forces it on every client); empty keeps
  // sshd's defaults.
  std::string ciphers;
  // sshd's `KexAlgorithms` list (one key exchange forces it on every client);
  // empty keeps sshd's defaults.
  std::string kex_algorithms;
  // sshd's `RekeyLimit` ("1M": a new key exchange after every MiB sent or
  // received); empty keeps sshd's default.
  std::string rekey_limit;
  // LogLevel DEBUG1 in place of VERBOSE, so that log() names each key
  // exchange's algorithm ("kex: algorithm: …") and marks each exchange's end
  // ("SSH2_MSG_NEWKEYS received").
  bool log_key_exchanges = false;
};

class SshdServer final {
 public:
  // Generates the keys, writes the configuration, starts sshd and waits until
  // its port accepts connections. The error tells why it could not (sshd's log
  // included), for a test to fail or skip with.
  static std::expected<std::unique_ptr<SshdServer>, std::string> start(SshdOptions options = {});

  // Only `start` can make one.
  class Key {
    friend class SshdServer;
    Key() = default;
  };
  explicit SshdServer(Key) {}
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The account the tests log in as.
  const std::string& user() const { return user_; }
  // Whether `password()` logs in (root only, see above).
  bool password_login() const { return password_login_; }
  const std::string& password() const;

  // ed25519 private keys: authorised without and with a passphrase, and one
  // that the server does not accept.
  std::filesystem::path key_path() const { return folder_ / "user_key"; }
  std::filesystem::path passphrase_key_path() const { return folder_ / "user_key_passphrase"; }
  const std::string& passphrase() const;
  std::filesystem::path unauthorised_key_path() const { return folder_ / "stranger_key"; }
  // With `rsa_user_key`: authorised 3072-bit RSA private keys (ssh-keygen's
  // default) without and with passphrase(), in OpenSSH's own format, each with
  // its .pub beside it.
  std::filesystem::path rsa_key_path() const { return folder_ / "user_key_rsa"; }
  std::filesystem::path rsa_passphrase_key_path() const { return folder_ / "user_key_rsa_passphrase"; }

  // "ssh-ed25519 AAAA…" (or "ecdsa-sha2-nistp256 AAAA…", "ssh-rsa AAAA…" with
  // those options): the server's host key as a known_hosts line carries it.
  std::string host_key(std::string_view type = "ssh-ed25519") const;
  // "SHA256:…" of host_key(type), as ssh-keygen -l prints it.
  std::string host_key_fingerprint(std::string_view type = "ssh-ed25519") const;
  // A public key of that type that is not the server's: a wrong entry (ssh-rsa
  // with `rsa_host_key_only`).
  std::string other_key(std::string_view type = "ssh-ed25519") const;
  // "SHA256:…" of other_key(type).
  std::string other_key_fingerprint(std::string_view type = "ssh-ed25519") const;
  // "[127.0.0.1]:<port> <host_key(type)>".
  std::string known_hosts_line(std::string_view type = "ssh-ed25519") const;

  // A folder that `user()` may write. It is the SFTP session's starting
  // folder, so a relative remote path names a file in it; that same relative
  // path names nothing on the local side (unless the test's working folder
  // holds it), which lets a test pull from a server on the same machine.
  std::filesystem::path remote_folder() const { return folder_ / "remote"; }
  // Writes `content` to remote_folder()/name, owned by `user()`; returns the path.
  std::filesystem::path put_remote_file(std::string_view name, std::string_view content) const;

  // Ends sshd and every connection process at once with SIGKILL, as a crash
  // or a power cut would; returns when they are gone.
  void kill_abruptly();
  // Stops (SIGSTOP) or continues (SIGCONT) sshd and its connection processes:
  // a server that stops answering without closing its connections.
  void freeze();
  void thaw();

  // OpenSSH's own verdict on this server's host key with `known_hosts` as the
  // only known-hosts file (ssh -o StrictHostKeyChecking=yes): whether the
  // client went on to authentication. The error when ssh ended otherwise.
  std::expected<bool, std::string> openssh_accepts_host_key(const std::filesystem::path& known_hosts) const;

  // What sshd wrote to its standard error so far.
  std::string log() const;
  // Whether every connection process has ended (sshd only listens).
  bool idle() const;
  // With `log_sftp_requests`: what sftp-server logged so far (a line per request
  // and reply, "read eof" at the end of a connection).
  std::string sftp_log() const;
  // The file sftp-server appends that log to.
  std::filesystem::path sftp_log_path() const { return folder_ / "sftp-server.log"; }
  // With `log_sftp_requests`: the write requests served so far for the remote
  // file the client named `name`, in the order served.
  std::vector<SftpWrite> sftp_writes(std::string_view name) const;
  // With `log_sftp_requests`: the read requests served so far for the remote
  // file the client named `name`, in the order served.
  std::vector<SftpRead> sftp_reads(std::string_view name) const;

 private:
  std::expected<void, std::string> launch(const SshdOptions& options);
  std::filesystem::path host_key_file(std::string_view type) const;
  std::filesystem::path other_key_file(std::string_view type) const;
  void signal_all(int signal) const;

  TempDir temp_;
  std::filesystem::path folder_ = temp_.path();
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool password_login_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The dedicated account that SFTP servers under test log in as when the tests
// run as root (see above): created on first use and given the known password.
struct TestAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::expected<TestAccount, std::string> sftp_test_account();

// ssh-keygen -t `type` (ed25519, ecdsa, rsa) of a new key pair at `path` and
// `path`.pub, without a comment.
std::expected<void, std::string> generate_ssh_key(const std::filesystem::path& path, std::string_view type,
                                                  std::string_view passphrase = {});

// "TYPE BASE64" of the public key beside `private_key` (its .pub).
std::string public_key_of(const std::filesystem::path& private_key);

// Hashes the host names of a known_hosts file in place (ssh-keygen -H).
std::expected<void, std::string> hash_known_hosts(const std::filesystem::path& file);

// Rewrites an unencrypted private key file in place in another format of
// ssh-keygen -m ("PEM", "PKCS8").
std::expected<void, std::string> convert_private_key(const std::filesystem::path& file,
                                                     std::string_view format);

}  // namespace zyr::testing
