/*
 * Sets up FTP peers for tests: FtpServer is a scriptable Python FTP server, and Vsftpd is a real
 * vsftpd that logs in a local or anonymous account. Both also share helpers, including certificate
 * creation and environment scoping. make_test_certificates drives the openssl command line to make
 * a CA and a server certificate signed by it; run_ok runs each external command and appends its
 * output to a log that errors quote. Each server is built by start, which constructs it through a
 * private Key and then calls launch. FtpServer reads its port from a ready file, while Vsftpd
 * rewrites its configuration for each candidate port until the greeting arrives. Each destructor
 * stops its server's process group.
 */
#include "peers/ftp_fixture.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "peers/peer_process.hpp"

namespace zyr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUsermod = "/usr/sbin/usermod";
constexpr const char* kChpasswd = "/usr/sbin/chpasswd";
constexpr const char* kVsftpdUser = "zyr-ftps-test";
constexpr const char* kVsftpdPassword = "zyr-ftps-Test-Password-3";
// A fixed path, so every test process on the machine shares the same lock whatever its own folder.
constexpr const char* kUserLock = "/tmp/zyr-ftps-test-user.lock";
constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 10s;
// Number of ports start_on_free_port may try before vsftpd's start fails.
constexpr int kVsftpdAttempts = 3;

// Runs `argv` to its end with `input` on its standard input; its output is
// appended to `output`, which a failure quotes whole.
std::expected<void, std::string> run_ok(const std::vector<std::string>& argv, const fs::path& output,
                                        std::string_view input = {}) {
  // The output is appended before the status check, so a failure quotes this command's output
  // along with anything earlier commands logged to the same file.
  auto outcome = run_command(argv, environment_without_python(), input);
  if (!outcome) return std::unexpected(outcome.error());
  std::ofstream(output, std::ios::binary | std::ios::app) << outcome->output;
  if (outcome->status != 0) return std::unexpected(fmt::format("{} failed: {}", argv[0], read_text(output)));
  return {};
}

// The local account vsftpd logs in, made once per machine and given the known
// password each time. The lock serialises test processes run in parallel,
// which would otherwise race on /etc/passwd and /etc/shadow.
std::expected<void, std::string> ensure_vsftpd_user(const fs::path& output) {
  const int lock = ::open(kUserLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::unexpected(fmt::format("open {}: {}", kUserLock, std::strerror(errno)));
  // Blocks for the exclusive lock, retrying only when a signal interrupts the wait.
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Starts as success, so an existing account whose home is already "/" goes straight to setting
  // the password.
  std::expected<void, std::string> result;
  // /bin/sh: Debian's PAM service for vsftpd wants a shell listed in
  // /etc/shells. The home must exist: vsftpd enters it before local_root.
  const passwd* account = ::getpwnam(kVsftpdUser);
  // Three cases: no account runs useradd, an account with another home runs usermod, and an
  // account with home "/" needs neither.
  if (account == nullptr) {
    result = run_ok({kUseradd, "--no-create-home", "--home-dir", "/", "--shell", "/bin/sh", "--comment",
                     "zyr ftps tests", kVsftpdUser},
                    output);
  } else if (std::string_view(account->pw_dir) != "/") {
    result = run_ok({kUsermod, "--home", "/", kVsftpdUser}, output);
  }
  // chpasswd reads "user:password" lines on standard input. It runs on every call once the account
  // step succeeded, so the password is always the known one.
  if (result) result = run_ok({kChpasswd}, output, fmt::format("{}:{}\n", kVsftpdUser, kVsftpdPassword));
  ::close(lock);
  return result;
}

// The account the session runs as: the local test account, made on first
// use, or Debian's "ftp" account (made when vsftpd is installed) for anonymous
// sessions.
std::expected<const passwd*, std::string> session_account(bool anonymous, const fs::path& output) {
  // Only the local account is created here; anonymous sessions depend on the "ftp" account already
  // existing.
  if (!anonymous) {
    if (auto user = ensure_vsftpd_user(output); !user) return std::unexpected(user.error());
  }
  // Looked up after ensure_vsftpd_user so a freshly added account is found. getpwnam returns
  // static storage, so a later getpwnam call overwrites what the pointer refers to.
  const passwd* account = ::getpwnam(anonymous ? "ftp" : kVsftpdUser);
  if (account == nullptr) return std::unexpected("the vsftpd session account is missing");
  return account;
}

// In the source tree, named by the build: __FILE__ may be relative to the
// compiler's folder (ccache's base_dir rewrites it), not to the test's.
fs::path script_path() {
  return fs::path(ZYR_SOURCE_DIR) / "tests" / "peers" / "ftp_server.py";
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // Records whether the variable existed and its value, so the destructor can choose between
  // restoring it and removing it.
  if (const char* old = ::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Restores the earlier value, or unsets the variable if it was absent before, whatever the
// constructor did.
ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Runs openssl three times: a self-signed CA allowed to sign certificates, then a server key with
// a signing request, then the CA signing that request using the extension file. Keys are
// unencrypted P-256 EC and both certificates last 3 days. Only the CA, certificate and key paths
// are returned; the other files stay in the folder.
std::expected<TestCertificates, std::string> make_test_certificates(const fs::path& folder,
                                                                    const std::string& alt_names) {
  const TestCertificates made{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const fs::path ca_key = folder / "ca.key";
  const fs::path request = folder / "server.csr";
  const fs::path extensions = folder / "server.ext";
  const fs::path output = folder / "openssl.log";
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes"};

  std::vector<std::string> ca = {kOpenssl, "req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", ca_key.string(), "-out", made.ca.string(), "-days", "3", "-subj",
                       "/CN=zyr test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  if (auto done = run_ok(ca, output); !done) return std::unexpected(done.error());

  std::vector<std::string> csr = {kOpenssl, "req"};
  csr.insert(csr.end(), ec_key.begin(), ec_key.end());
  csr.insert(csr.end(),
             {"-keyout", made.key.string(), "-out", request.string(), "-subj", "/CN=zyr test server"});
  if (auto done = run_ok(csr, output); !done) return std::unexpected(done.error());

  const std::string extension_text = fmt::format(
      "subjectAltName={}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage="
      "serverAuth\n",
      alt_names);
  if (auto written = write_text(extensions, extension_text); !written)
    return std::unexpected(written.error());
  if (auto done = run_ok({kOpenssl, "x509", "-req", "-in", request.string(), "-CA", made.ca.string(),
                          "-CAkey", ca_key.string(), "-CAcreateserial", "-out", made.certificate.string(),
                          "-days", "3", "-extfile", extensions.string()},
                         output);
      !done) {
    return std::unexpected(done.error());
  }
  return made;
}

std::expected<std::unique_ptr<FtpServer>, std::string> FtpServer::start(FtpServerOptions options) {
  auto server = std::make_unique<FtpServer>(Key{});
  if (auto launched = server->launch(options); !launched) return std::unexpected(launched.error());
  return server;
}

std::expected<void, std::string> FtpServer::launch(const FtpServerOptions& options) {
  password_ = options.password;
  std::error_code ec;
  // The root folder must exist before the script starts serving from it.
  fs::create_directories(root(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", root().string(), ec.message()));
  const fs::path ready = folder_ / "ready";
  // Fixed arguments come first, then optional flags, with reply, garbage and silent each repeated
  // once per entry.
  std::vector<std::string> argv = {
      kPython,        script_path().string(), "--root",  root().string(), "--user",
      user_,          "--password",           password_, "--command-log", (folder_ / "commands.log").string(),
      "--ready-file", ready.string()};
  if (options.tls) {
    auto made = make_test_certificates(folder_, options.certificate_names);
    if (!made) return std::unexpected(made.error());
    certificates_ = *made;
    argv.insert(argv.end(),
                {"--tls-cert", certificates_.certificate.string(), "--tls-key", certificates_.key.string()});
    // Only takes effect with TLS on; without it tls_1_1_only is never passed.
    if (options.tls_1_1_only) argv.push_back("--tls-1-1-only");
  }
  if (!options.banner.empty()) argv.insert(argv.end(), {"--banner", options.banner});
  if (!options.masquerade_address.empty())
    argv.insert(argv.end(), {"--masquerade", options.masquerade_address});
  // A replies entry ("PASV", "500 no") adds the arguments --reply PASV "500 no".
  for (const auto& [command, reply] : options.replies) argv.insert(argv.end(), {"--reply", command, reply});
  for (const auto& command : options.garbage) argv.insert(argv.end(), {"--garbage", command});
  for (const auto& command : options.silent) argv.insert(argv.end(), {"--silent", command});

  auto pid = start_with_ready_file({argv, environment_without_python(), folder_ / "server.out"}, ready,
                                   kStartTimeout, "ftp_server.py");
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  // This script's ready file holds a single number, the listening port.
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(ready)));
  return {};
}

FtpServer::~FtpServer() {
  stop_process_group(pid_, kStopTimeout);
}

// Returns one entry per line of commands.log, in file order; a final line without a newline is
// still returned.
std::vector<std::string> FtpServer::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream text(read_text(folder_ / "commands.log"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::string FtpServer::output() const {
  return read_text(folder_ / "server.out");
}

// An empty string means vsftpd can be used. The root check comes first, so a non-root run reports
// that even when vsftpd is missing.
std::string Vsftpd::unavailable_reason() {
  if (::geteuid() != 0) return "vsftpd logs in a local account, which only root can create";
  if (::access(kVsftpd, X_OK) != 0) return "vsftpd is not installed";
  return {};
}

std::expected<std::unique_ptr<Vsftpd>, std::string> Vsftpd::start(VsftpdOptions options) {
  if (auto reason = unavailable_reason(); !reason.empty()) return std::unexpected(reason);
  auto server = std::make_unique<Vsftpd>(Key{});
  if (auto launched = server->launch(options); !launched) return std::unexpected(launched.error());
  return server;
}

fs::path Vsftpd::root() const {
  // Anonymous sessions start at folder_/anon, so uploads land in its incoming subfolder and
  // remote_name adds "incoming/" to match. Local sessions start at folder_/root itself.
  return anonymous_ ? folder_ / "anon" / "incoming" : folder_ / "root";
}

std::string Vsftpd::remote_name(const std::string& name) const {
  return anonymous_ ? "incoming/" + name : name;
}

std::string Vsftpd::config_text(const VsftpdOptions& options) const {
  // One value drives both the login and data force_*_ssl settings. ssl_enable is YES either way,
  // so TLS is offered even when it is not required.
  const char* const required = options.tls_required ? "YES" : "NO";
  // require_ssl_reuse=YES is vsftpd's default; it is spelled out because
  // the tests rely on it.
  std::string text = fmt::format(
      "listen=YES\nlisten_ipv6=NO\nbackground=NO\nlisten_address=127.0.0.1\nlisten_port={}\n"
      "write_enable=YES\npam_service_name=vsftpd\nuserlist_enable=NO\nchroot_local_user=NO\n"
      "ssl_enable=YES\nrsa_cert_file={}\nrsa_private_key_file={}\nssl_ciphers=HIGH\n"
      "require_ssl_reuse=YES\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
      "syslog_enable=NO\nxferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
      "vsftpd_log_file={}\nsecure_chroot_dir=/var/run/vsftpd/empty\n",
      port_, certificates_.certificate.string(), certificates_.key.string(),
      (folder_ / "vsftpd.log").string());
  if (anonymous_) {
    text += fmt::format(
        "anonymous_enable=YES\nno_anon_password=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
        "anon_umask=022\nanon_root={}\nlocal_enable=NO\nallow_anon_ssl=YES\n"
        "force_anon_logins_ssl={}\nforce_anon_data_ssl={}\n",
        root().parent_path().string(), required, required);
  } else {
    text += fmt::format(
        "anonymous_enable=NO\nlocal_enable=YES\nlocal_umask=022\nlocal_root={}\n"
        "force_local_logins_ssl={}\nforce_local_data_ssl={}\n",
        root().string(), required, required);
  }
  // Setting min and max to the same value pins passive data to one port: 40123 gives
  // pasv_min_port=40123 and pasv_max_port=40123. A value of 0 leaves the range to vsftpd.
  if (passive_port_ != 0) text += fmt::format("pasv_min_port={0}\npasv_max_port={0}\n", passive_port_);
  return text;
}

std::expected<void, std::string> Vsftpd::launch(const VsftpdOptions& options) {
  const fs::path output = folder_ / "vsftpd.out";
  anonymous_ = options.anonymous;
  user_ = anonymous_ ? "anonymous" : kVsftpdUser;
  password_ = anonymous_ ? "" : kVsftpdPassword;
  auto account = session_account(anonymous_, output);
  if (!account) return std::unexpected(account.error());
  // Certificates are always made because the configuration always sets ssl_enable=YES.
  auto made = make_test_certificates(folder_, options.certificate_names);
  if (!made) return std::unexpected(made.error());
  certificates_ = *made;
  std::error_code ec;
  fs::create_directories(root(), ec);
  // The session runs as the account: it must reach and write its folder.
  for (fs::path folder = root().parent_path(); !ec && folder != folder_.parent_path();
       folder = folder.parent_path())
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
  if (ec || ::chown(root().c_str(), (*account)->pw_uid, (*account)->pw_gid) != 0) {
    return std::unexpected(fmt::format("cannot prepare {}", root().string()));
  }
  // vsftpd refuses to start without its empty chroot folder.
  fs::create_directories("/var/run/vsftpd/empty", ec);

  const fs::path config = folder_ / "vsftpd.conf";
  // Called for each attempt with a candidate port. It rewrites the configuration so port_ (and,
  // with fixed_passive_port, a freshly chosen passive port) match that attempt.
  auto launch_on = [&](std::uint16_t port) -> std::expected<pid_t, std::string> {
    port_ = port;
    if (options.fixed_passive_port) {
      auto passive = free_port();
      if (!passive) return std::unexpected(passive.error());
      passive_port_ = *passive;
    }
    if (auto written = write_text(config, config_text(options)); !written)
      return std::unexpected(written.error());
    // vsftpd wants its configuration owned by the user that runs it, not writable by others.
    ::chmod(config.c_str(), 0600);
    return spawn_peer({{kVsftpd, config.string()}, environment_without_python(), output});
  };
  // "220" is FTP's service-ready reply, the greeting expected before vsftpd counts as started.
  auto started = start_on_free_port({
      .name = "vsftpd",
      .output = output,
      .launch = launch_on,
      .stop = [](pid_t pid) { stop_process_group(pid, kStopTimeout); },
      .attempts = kVsftpdAttempts,
      .limit = kStartTimeout,
      .greeting = "220",
  });
  if (!started) return std::unexpected(started.error());
  pid_ = started->pid;
  return {};
}

Vsftpd::~Vsftpd() {
  stop_process_group(pid_, kStopTimeout);
}

// The log vsftpd_log_file names in the configuration; log_ftp_protocol=YES adds protocol lines to
// it.
std::string Vsftpd::log() const {
  return read_text(folder_ / "vsftpd.log");
}

}  // namespace zyr::testing
