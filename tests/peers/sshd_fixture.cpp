/*
 * Runs OpenSSH's sshd as a child for tests and provides helpers other fixtures share: the test
 * account, key generation and public-key reading. launch picks the account (the shared test
 * account as root, the current user otherwise), generates host and user keys, writes
 * authorized_keys and a per-port configuration, and starts sshd through start_on_free_port. sshd's
 * connection processes leave its process group. So the destructor, kill_abruptly, freeze, thaw and
 * idle find them through /proc with descendants_of. With log_sftp_requests, sftp-server's debug
 * log is parsed by logged_requests into sftp_writes and sftp_reads.
 */
#include "peers/sshd_fixture.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/peer_process.hpp"

namespace zyr::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kChpasswd = "/usr/sbin/chpasswd";
constexpr const char* kTestUser = "zyr-sftp-test";
constexpr const char* kTestPassword = "zyr-sftp-Test-Password-7";
constexpr const char* kPassphrase = "zyr key passphrase";
// Every test process that touches the account locks this same path, so they serialise across
// processes, not just threads.
constexpr const char* kUserLock = "/tmp/zyr-sftp-test-user.lock";
// Only launches that port_taken attributes to a taken port are retried, at most five times.
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 10s;

// sshd's configuration for a start on 127.0.0.1:`port`.
std::string sshd_config(const std::filesystem::path& folder, const std::string& user,
                        const SshdOptions& options, const std::string& subsystem, std::uint16_t port) {
  // rsa_host_key_only swaps the one HostKey for the RSA key; ecdsa_host_key adds a second HostKey
  // line. Empty cipher, key-exchange and rekey strings write no line, so sshd keeps its defaults.
  std::string text =
      fmt::format("ListenAddress 127.0.0.1:{}\nHostKey {}\n", port,
                  (folder / (options.rsa_host_key_only ? "host_rsa" : "host_ed25519")).string());
  if (options.ecdsa_host_key) text += fmt::format("HostKey {}\n", (folder / "host_ecdsa").string());
  if (!options.ciphers.empty()) text += fmt::format("Ciphers {}\n", options.ciphers);
  if (!options.kex_algorithms.empty()) text += fmt::format("KexAlgorithms {}\n", options.kex_algorithms);
  if (!options.rekey_limit.empty()) text += fmt::format("RekeyLimit {}\n", options.rekey_limit);
  // PidFile none because the pid comes from the spawn. StrictModes no lets sshd accept files in a
  // temporary folder whatever its permissions. MaxAuthTries and MaxStartups are raised so tests
  // can make many attempts and connections without being cut off. AllowUsers admits only the
  // chosen account. DEBUG1 logging is used only when key exchanges are to be logged.
  text += fmt::format(
      "PidFile none\nUsePAM no\nStrictModes no\nSubsystem sftp {}\nAuthorizedKeysFile {}\n"
      "PubkeyAuthentication yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
      "PermitRootLogin no\nAllowUsers {}\nUseDNS no\nMaxAuthTries 20\nMaxStartups 100\nLogLevel {}\n",
      subsystem, (folder / "authorized_keys").string(), user,
      options.log_key_exchanges ? "DEBUG1" : "VERBOSE");
  return text;
}

// Turns a non-zero exit into an error naming the program, its status and its output; a command
// that cannot be run at all passes on run_command's own error.
std::expected<void, std::string> run_ok(const std::vector<std::string>& argv, std::string_view input = {}) {
  auto outcome = run_command(argv, inherited_environment(), input);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->status != 0) {
    return std::unexpected(fmt::format("{} failed ({}): {}", argv[0], outcome->status, outcome->output));
  }
  return {};
}

// Every process whose parent chain leads to `root`, found through /proc: sshd
// forks one process per connection (and more for privilege separation), and
// those start sessions of their own, so a process group does not hold them.
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries that are not all digits, such as "self" or "sys", are not processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // marks where the state and parent-pid fields begin. A stat text without ')' is skipped.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 1));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  // A depth-first walk over the parent-to-children map collects children, grandchildren and so on.
  // It covers only the processes present during the /proc scan; anything forked afterwards is
  // missed.
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// Gone, or a zombie that no longer holds any socket.
bool has_ended(pid_t pid) {
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  const auto close_paren = stat.rfind(')');
  // The state letter sits two characters after the last ')'. For example, in "123 (sshd) Z 1 …"
  // the ')' is at index 9 and index 11 holds 'Z'. A missing or too-short stat text counts as ended
  // too.
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z';
}

// `ssh-keygen -l` prints "<bits> SHA256:<hash> <comment> (<type>)", and the second field is the
// fingerprint. On failure a non-fatal test failure is recorded and an empty string returned.
std::string fingerprint_of(const std::filesystem::path& public_key) {
  auto listed =
      run_command({kSshKeygen, "-l", "-E", "sha256", "-f", public_key.string()}, inherited_environment());
  if (!listed || listed->status != 0) {
    ADD_FAILURE() << "ssh-keygen -l failed for " << public_key;
    return {};
  }
  std::istringstream fields(listed->output);
  std::string bits;
  std::string fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

// The requests of `kind` ("read", "write") for the file the client named
// `name` in sftp-server's log, whose lines read
// debug1: request 6: write "x.bin" (handle 0) off 0 len 20000
template <typename Request>
std::vector<Request> logged_requests(const std::string& log, std::string_view kind, std::string_view name) {
  // Tracing the example: the marker is `: write "x.bin" (handle `. The text after the next ')' is
  // " off 0 len 20000", which yields {0, 20000}. The name is matched exactly as the client sent
  // it, inside the quotes.
  const std::string marker = fmt::format(": {} \"{}\" (handle ", kind, name);
  std::vector<Request> requests;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(line.find(')', at + marker.size()) + 1));
    std::string off;
    std::string len;
    Request request;
    // The literal words are checked as well, so a line with the right name but another layout adds
    // nothing.
    if (rest >> off >> request.offset >> len >> request.length && off == "off" && len == "len")
      requests.push_back(request);
  }
  return requests;
}

}  // namespace

// Returns the dedicated test account, creating it if absent and always resetting its password.
// Only the lock's holder runs useradd and chpasswd.
std::expected<TestAccount, std::string> sftp_test_account() {
  // The lock serialises test processes started in parallel, which would
  // otherwise race on /etc/passwd and /etc/shadow.
  const int lock = ::open(kUserLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::unexpected(fmt::format("open {}: {}", kUserLock, std::strerror(errno)));
  // flock is retried only when a signal interrupts it; any other failure falls through to the
  // account steps.
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // A default-constructed `made` holds success, so an account that already exists still goes on to
  // chpasswd.
  std::expected<void, std::string> made;
  if (::getpwnam(kTestUser) == nullptr) {
    made = run_ok({kUseradd, "--no-create-home", "--home-dir", "/", "--shell", "/bin/sh", "--comment",
                   "zyr sftp tests", kTestUser});
  }
  // Another test run may have changed nothing, but the password must be known.
  if (made) made = run_ok({kChpasswd}, fmt::format("{}:{}\n", kTestUser, kTestPassword));
  ::close(lock);
  if (!made) return std::unexpected(made.error());
  const passwd* account = ::getpwnam(kTestUser);
  if (account == nullptr) return std::unexpected(fmt::format("no account {} after creating it", kTestUser));
  return TestAccount{kTestUser, account->pw_uid, account->pw_gid};
}

// ECDSA keys are fixed at 256 bits. `-C ""` leaves the comment empty, so public_key_of's two
// fields cover the whole .pub line.
std::expected<void, std::string> generate_ssh_key(const std::filesystem::path& path, std::string_view type,
                                                  std::string_view passphrase) {
  std::vector<std::string> argv{kSshKeygen, "-q", "-t", std::string(type)};
  if (type == "ecdsa") argv.insert(argv.end(), {"-b", "256"});
  // ssh-keygen's default size, as operators' keys have it.
  if (type == "rsa") argv.insert(argv.end(), {"-b", "3072"});
  argv.insert(argv.end(), {"-N", std::string(passphrase), "-C", "", "-f", path.string()});
  return run_ok(argv);
}

// Keeps only the type and base64 fields of the .pub line, e.g. "ssh-ed25519 AAAA…", and drops any
// comment.
std::string public_key_of(const std::filesystem::path& private_key) {
  std::istringstream line(read_text(private_key.string() + ".pub"));
  std::string type;
  std::string key;
  line >> type >> key;
  return type + " " + key;
}

std::expected<std::unique_ptr<SshdServer>, std::string> SshdServer::start(SshdOptions options) {
  auto server = std::make_unique<SshdServer>(Key());
  if (auto launched = server->launch(options); !launched) return std::unexpected(launched.error());
  return server;
}

// Only as root can sshd switch to another account, so only then is the shared test account used
// and password login offered. A non-root run logs in as the current user, whose password is
// unknown, leaving key login only.
std::expected<void, std::string> SshdServer::launch(const SshdOptions& options) {
  const bool root = ::geteuid() == 0;
  if (root) {
    auto account = sftp_test_account();
    if (!account) return std::unexpected(account.error());
    user_ = account->name;
    uid_ = account->uid;
    gid_ = account->gid;
    password_login_ = true;
    // sshd refuses to start without its privilege-separation folder.
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("mkdir /run/sshd: {}", std::strerror(errno)));
    }
  } else {
    const passwd* self = ::getpwuid(::geteuid());
    if (self == nullptr)
      return std::unexpected(std::string("the current user has no password database entry"));
    user_ = self->pw_name;
    uid_ = self->pw_uid;
    gid_ = self->pw_gid;
  }

  // sshd reads authorized_keys as the logged-in user, who must reach it.
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  std::filesystem::create_directory(remote_folder());
  if (::chown(remote_folder().c_str(), uid_, gid_) != 0) {
    return std::unexpected(fmt::format("chown {}: {}", remote_folder().string(), std::strerror(errno)));
  }

  // The "other" keys are never named in the configuration, so they are keys this server does not
  // present. The unauthorised user key is never written to authorized_keys.
  for (auto made : {generate_ssh_key(folder_ / "host_ed25519", "ed25519", ""),
                    generate_ssh_key(folder_ / "other_host", "ed25519", ""),
                    generate_ssh_key(folder_ / "other_host_ecdsa", "ecdsa", ""),
                    generate_ssh_key(key_path(), "ed25519", ""),
                    generate_ssh_key(passphrase_key_path(), "ed25519", kPassphrase),
                    generate_ssh_key(unauthorised_key_path(), "ed25519", "")}) {
    if (!made) return std::unexpected(made.error());
  }
  if (options.ecdsa_host_key) {
    if (auto made = generate_ssh_key(folder_ / "host_ecdsa", "ecdsa", ""); !made)
      return std::unexpected(made.error());
  }
  if (options.rsa_host_key_only) {
    for (auto made : {generate_ssh_key(folder_ / "host_rsa", "rsa", ""),
                      generate_ssh_key(folder_ / "other_host_rsa", "rsa", "")}) {
      if (!made) return std::unexpected(made.error());
    }
  }
  if (options.rsa_user_key) {
    for (auto made : {generate_ssh_key(rsa_key_path(), "rsa", ""),
                      generate_ssh_key(rsa_passphrase_key_path(), "rsa", kPassphrase)}) {
      if (!made) return std::unexpected(made.error());
    }
  }
  {
    // The inner scope closes the stream, flushing the file, before its permissions are set below.
    std::ofstream keys(folder_ / "authorized_keys");
    keys << public_key_of(key_path()) << "\n" << public_key_of(passphrase_key_path()) << "\n";
    if (options.rsa_user_key) {
      keys << public_key_of(rsa_key_path()) << "\n" << public_key_of(rsa_passphrase_key_path()) << "\n";
    }
  }
  // 0644 lets the logged-in user read the file, since sshd reads it as that user.
  std::filesystem::permissions(folder_ / "authorized_keys", std::filesystem::perms(0644));

  // sftp-server logs to its standard error, which sshd hands to the client;
  // the shell that runs the subsystem's command sends it to a file instead.
  const std::string subsystem = options.log_sftp_requests
                                    ? fmt::format("{} -e -l DEBUG1 -d {} 2>>{}", kSftpServer,
                                                  remote_folder().string(), sftp_log_path().string())
                                    : fmt::format("internal-sftp -d {}", remote_folder().string());
  if (options.log_sftp_requests) {
    // Written by the logged-in user, who may not create files in the folder.
    write_file(sftp_log_path(), "");
    if (::chown(sftp_log_path().c_str(), uid_, gid_) != 0) {
      return std::unexpected(fmt::format("chown sftp-server.log: {}", std::strerror(errno)));
    }
  }
  const std::filesystem::path config = folder_ / "sshd_config";
  const std::filesystem::path log_file = folder_ / "sshd.log";
  // `-D` keeps sshd in the foreground and `-e` sends its log to standard error, so the returned
  // pid is the listener and its log reaches log_file.
  auto launch_on = [&](std::uint16_t port) -> std::expected<pid_t, std::string> {
    if (auto written = write_text(config, sshd_config(folder_, user_, options, subsystem, port)); !written)
      return std::unexpected(written.error());
    // sshd's connection processes start sessions of their own, so a process
    // group would not hold them: the destructor finds them through /proc.
    return spawn_peer({.argv = {kSshd, "-D", "-e", "-f", config.string()},
                       .environment = inherited_environment(),
                       .output = log_file,
                       .truncate_output = true,
                       .own_process_group = false});
  };
  // A failed attempt is killed at once; only the listener pid is killed, since no connection has
  // come in yet.
  auto started = start_on_free_port({
      .name = "sshd",
      .output = log_file,
      .launch = launch_on,
      .stop =
          [](pid_t pid) {
            ::kill(pid, SIGKILL);
            wait_for_exit(pid, kStopTimeout);
          },
      // A port taken between the probe and sshd's bind is worth another try;
      // anything else will not get better by trying again.
      .may_retry = port_taken,
      .attempts = kStartAttempts,
      .limit = kStartTimeout,
  });
  if (!started) return std::unexpected(started.error());
  pid_ = started->pid;
  port_ = started->port;
  return {};
}

// The descendants are collected before any signal, because once the listener exits they are
// reparented and descendants_of would no longer find them. SIGCONT comes first so that processes
// stopped by freeze can act on SIGTERM. The listener escalates to SIGKILL after kStopTimeout, and
// any connection process not yet ended is killed outright.
SshdServer::~SshdServer() {
  if (pid_ <= 0) return;
  const auto connections = descendants_of(pid_);
  signal_all(SIGCONT);
  ::kill(pid_, SIGTERM);
  for (const pid_t child : connections) ::kill(child, SIGTERM);
  if (!wait_for_exit(pid_, kStopTimeout)) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(pid_, kStopTimeout);
  }
  for (const pid_t child : connections) {
    if (!has_ended(child)) ::kill(child, SIGKILL);
  }
}

// Static locals keep the returned references valid after the call.
const std::string& SshdServer::password() const {
  static const std::string password = kTestPassword;
  return password;
}

const std::string& SshdServer::passphrase() const {
  static const std::string passphrase = kPassphrase;
  return passphrase;
}

// Types other than "ssh-rsa" and "ssh-ed25519" all map to the ECDSA file, e.g.
// "ecdsa-sha2-nistp256" → host_ecdsa.
std::string SshdServer::host_key(std::string_view type) const {
  return public_key_of(host_key_file(type));
}

std::string SshdServer::host_key_fingerprint(std::string_view type) const {
  return fingerprint_of(host_key_file(type).string() + ".pub");
}

std::string SshdServer::other_key_fingerprint(std::string_view type) const {
  return fingerprint_of(other_key_file(type).string() + ".pub");
}

// Runs OpenSSH's own client against this server with `known_hosts` as its only known-hosts file.
// `-F /dev/null` ignores user configuration, and BatchMode rules out prompts. With every
// authentication method off, the outcome shows only whether the host key was accepted.
std::expected<bool, std::string> SshdServer::openssh_accepts_host_key(
    const std::filesystem::path& known_hosts) const {
  // No authentication method at all: an accepted host key ends in "Permission
  // denied", a refused one in "Host key verification failed." before it.
  const std::vector<std::string> argv = {kSsh,
                                         "-F",
                                         "/dev/null",
                                         "-p",
                                         std::to_string(port_),
                                         "-l",
                                         user_,
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "StrictHostKeyChecking=yes",
                                         "-o",
                                         "UserKnownHostsFile=" + known_hosts.string(),
                                         "-o",
                                         "GlobalKnownHostsFile=/dev/null",
                                         "-o",
                                         "CheckHostIP=no",
                                         "-o",
                                         "UpdateHostKeys=no",
                                         "-o",
                                         "PubkeyAuthentication=no",
                                         "-o",
                                         "PasswordAuthentication=no",
                                         "-o",
                                         "KbdInteractiveAuthentication=no",
                                         "-o",
                                         "HostbasedAuthentication=no",
                                         "-o",
                                         "GSSAPIAuthentication=no",
                                         "-o",
                                         "ConnectTimeout=30",
                                         "127.0.0.1",
                                         "true"};
  auto ran = run_command(argv, inherited_environment());
  if (!ran) return std::unexpected(ran.error());
  // The verification message is checked first because it settles the verdict before authentication
  // is ever reached.
  if (ran->output.find("Host key verification failed.") != std::string::npos) return false;
  if (ran->output.find("Permission denied") != std::string::npos) return true;
  // Neither message, e.g. a refused connection or a timeout, gives no verdict and becomes an
  // error.
  return std::unexpected(fmt::format("ssh ended with {} before its verdict: {}", ran->status, ran->output));
}

std::filesystem::path SshdServer::host_key_file(std::string_view type) const {
  if (type == "ssh-rsa") return folder_ / "host_rsa";
  return folder_ / (type == "ssh-ed25519" ? "host_ed25519" : "host_ecdsa");
}

std::filesystem::path SshdServer::other_key_file(std::string_view type) const {
  if (type == "ssh-rsa") return folder_ / "other_host_rsa";
  return folder_ / (type == "ssh-ed25519" ? "other_host" : "other_host_ecdsa");
}

std::string SshdServer::other_key(std::string_view type) const {
  return public_key_of(other_key_file(type));
}

std::string SshdServer::known_hosts_line(std::string_view type) const {
  return fmt::format("[127.0.0.1]:{} {}", port_, host_key(type));
}

// A chown failure is recorded as a non-fatal test failure, and the path is still returned.
std::filesystem::path SshdServer::put_remote_file(std::string_view name, std::string_view content) const {
  const auto path = remote_folder() / name;
  write_file(path, content);
  if (::chown(path.c_str(), uid_, gid_) != 0)
    ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
  return path;
}

// The listener is signalled first, then every descendant found at this moment.
void SshdServer::signal_all(int signal) const {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  for (const pid_t child : descendants_of(pid_)) ::kill(child, signal);
}

// Children are killed before the listener so none are left unfound once it is gone. Setting pid_
// to -1 makes the destructor and signal_all do nothing afterwards. The children then share one
// kStopTimeout deadline, polled every 10 ms; zombies count as ended.
void SshdServer::kill_abruptly() {
  if (pid_ <= 0) return;
  const auto connections = descendants_of(pid_);
  for (const pid_t child : connections) ::kill(child, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait_for_exit(pid_, kStopTimeout);
  pid_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (const pid_t child : connections) {
    while (!has_ended(child) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
}

// SIGSTOP freezes the listener and every existing connection process; thaw's SIGCONT resumes them.
void SshdServer::freeze() {
  signal_all(SIGSTOP);
}

void SshdServer::thaw() {
  signal_all(SIGCONT);
}

std::string SshdServer::log() const {
  return read_text(folder_ / "sshd.log");
}

// With no connection processes at all, all_of is true, so the server counts as idle.
bool SshdServer::idle() const {
  const auto connections = descendants_of(pid_);
  return std::all_of(connections.begin(), connections.end(), has_ended);
}

// The file has content only when log_sftp_requests was set at launch.
std::string SshdServer::sftp_log() const {
  return read_text(sftp_log_path());
}

// Writes come back in log order, e.g. {0, 20000} from the example line above.
std::vector<SftpWrite> SshdServer::sftp_writes(std::string_view name) const {
  return logged_requests<SftpWrite>(sftp_log(), "write", name);
}

std::vector<SftpRead> SshdServer::sftp_reads(std::string_view name) const {
  return logged_requests<SftpRead>(sftp_log(), "read", name);
}

// `ssh-keygen -H` rewrites the file in place with host names hashed.
std::expected<void, std::string> hash_known_hosts(const std::filesystem::path& file) {
  return run_ok({kSshKeygen, "-q", "-H", "-f", file.string()});
}

std::expected<void, std::string> convert_private_key(const std::filesystem::path& file,
                                                     std::string_view format) {
  // `-p` rewrites the key with old and new passphrase both empty; `-m` picks the output format.
  // The key therefore must have no passphrase.
  return run_ok({kSshKeygen, "-q", "-p", "-P", "", "-N", "", "-m", std::string(format), "-f", file.string()});
}

}  // namespace zyr::testing
