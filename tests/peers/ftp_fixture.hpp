#pragma once
// Real FTP servers for tests, on 127.0.0.1, each with its own temporary folder
// and stopped by its pid on destruction:
// - FtpServer: tests/peers/ftp_server.py (pyftpdlib under /usr/bin/python3)
//   with one virtual user, plain or explicit TLS, a log of every command it
//   received, and scripted faults;
// - Vsftpd: /usr/sbin/vsftpd in the foreground with TLS (required on control
//   and data connections unless asked otherwise) and session reuse required
//   on TLS data connections; root only (it logs in a local account, created
//   on first use, or anonymous sessions as Debian's "ftp" account).
// TLS servers present a certificate signed by a test CA made with the openssl
// command line; a test trusts it with ScopedEnvironment("SSL_CERT_FILE", ca).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace zyr::testing {

// Sets (or with nullopt removes) an environment variable until destroyed,
// then restores it. Not thread-safe: make it before starting threads.
class ScopedEnvironment final {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A test CA and a server certificate for `alt_names` (an openssl
// subjectAltName value, "DNS:localhost" by default), all PEM files.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path certificate;
  std::filesystem::path key;
};
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder,
                                                                    const std::string& alt_names);

struct FtpServerOptions {
  bool tls = false;
  // subjectAltName of the server certificate.
  std::string certificate_names = "DNS:localhost";
  // With tls: speak TLS 1.1 and no other version, as an old server does.
  bool tls_1_1_only = false;
  std::string password = "zyr-ftp-password";
  // The greeting text; empty: pyftpdlib's own. Above 75 characters the
  // greeting is a multi-line reply.
  std::string banner;
  // Commands answered with the given reply line instead of being run;
  // "CONNECT" stands for the greeting.
  std::vector<std::pair<std::string, std::string>> replies;
  // Commands answered with a line that is not an FTP reply.
  std::vector<std::string> garbage;
  // Commands never answered.
  std::vector<std::string> silent;
  // The address the PASV replies name instead of the server's own.
  std::string masquerade_address;
};

class FtpServer final {
 public:
  // Makes the folders (and certificates), starts the server and waits until it
  // listens. The error says why it could not, with the server's output.
  static std::expected<std::unique_ptr<FtpServer>, std::string> start(FtpServerOptions options = {});

  // Only `start` makes one.
  class Key {
    friend class FtpServer;
    Key() = default;
  };
  explicit FtpServer(Key) {}
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The user's home: a relative remote name lands here.
  std::filesystem::path root() const { return folder_ / "root"; }
  // The test CA (TLS only).
  std::filesystem::path ca_file() const { return certificates_.ca; }
  // The command log so far, one entry per line: "<- USER zyr", "DATA 8192".
  std::vector<std::string> log_lines() const;
  // What the server wrote to its standard output and error.
  std::string output() const;

 private:
  std::expected<void, std::string> launch(const FtpServerOptions& options);

  TempDir temp_;
  std::filesystem::path folder_ = temp_.path();
  std::string user_ = "zyr";
  std::string password_;
  TestCertificates certificates_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

struct VsftpdOptions {
  // Logins and data connections must use TLS; without, TLS is offered and
  // plain sessions work too.
  bool tls_required = true;
  // Anonymous logins ("anonymous", no password asked), as a stored job logs
  // in: it keeps no password. vsftpd refuses a chroot that the user can
  // write, so the session starts in the parent of root() and names a file
  // there by remote_name().
  bool anonymous = false;
  // Passive data connections on one port, passive_port(), so that a relay
  // can stand in front of them; otherwise any port.
  bool fixed_passive_port = false;
  // subjectAltName of the server certificate.
  std::string certificate_names = "DNS:localhost";
};

class Vsftpd final {
 public:
  // Why start() cannot work here (not root, no vsftpd), for GTEST_SKIP; empty
  // when it can.
  static std::string unavailable_reason();
  static std::expected<std::unique_ptr<Vsftpd>, std::string> start(VsftpdOptions options = {});

  class Key {
    friend class Vsftpd;
    Key() = default;
  };
  explicit Vsftpd(Key) {}
  ~Vsftpd();
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;

  std::uint16_t port() const { return port_; }
  // The passive data port with fixed_passive_port; 0 otherwise.
  std::uint16_t passive_port() const { return passive_port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The folder uploads land in, writable by the user.
  std::filesystem::path root() const;
  // The remote name of root() / `name`: `name` itself, or "incoming/name" for
  // an anonymous session.
  std::string remote_name(const std::string& name) const;
  std::filesystem::path ca_file() const { return certificates_.ca; }
  // vsftpd's log of the FTP protocol (log_ftp_protocol) and transfers.
  std::string log() const;

 private:
  std::expected<void, std::string> launch(const VsftpdOptions& options);
  std::string config_text(const VsftpdOptions& options) const;

  TempDir temp_;
  std::filesystem::path folder_ = temp_.path();
  TestCertificates certificates_;
  std::string user_;
  std::string password_;
  bool anonymous_ = false;
  std::uint16_t port_ = 0;
  std::uint16_t passive_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zyr::testing
