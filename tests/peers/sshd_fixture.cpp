#include "peers/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace zyr::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kChpasswd = "/usr/sbin/chpasswd";
constexpr const char* kTestUser = "zyr-sftp-test";
constexpr const char* kTestPassword = "zyr-sftp-Test-Password-7";
constexpr const char* kPassphrase = "zyr key passphrase";
constexpr const char* kUserLock = "/tmp/zyr-sftp-test-user.lock";
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 10s;

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string output;
};

// Runs `argv` (argv[0] an absolute path) with `input` on its standard input
// and its standard output and error captured together. Small inputs only: the
// input is written whole before the output is read.
std::expected<Outcome, std::string> run(const std::vector<std::string>& argv, std::string_view input = {}) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return std::unexpected(fmt::format("cannot run {}: {}", argv[0], std::strerror(spawned)));
  }
  const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::signal(SIGPIPE, previous);
  ::close(in_pipe[1]);
  Outcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::expected<void, std::string> run_ok(const std::vector<std::string>& argv, std::string_view input = {}) {
  auto outcome = run(argv, input);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->status != 0) {
    return std::unexpected(fmt::format("{} failed ({}): {}", argv[0], outcome->status, outcome->output));
  }
  return {};
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The dedicated test account, made once per machine and given the known
// password each time (another test run may have changed nothing, but the
// password must be known). The lock serialises test processes started in
// parallel, which would otherwise race on /etc/passwd and /etc/shadow.
std::expected<void, std::string> ensure_test_user() {
  const int lock = ::open(kUserLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::unexpected(fmt::format("open {}: {}", kUserLock, std::strerror(errno)));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::expected<void, std::string> result;
  if (::getpwnam(kTestUser) == nullptr) {
    result = run_ok({kUseradd, "--no-create-home", "--home-dir", "/", "--shell", "/bin/sh", "--comment",
                     "zyr sftp tests", kTestUser});
  }
  if (result) result = run_ok({kChpasswd}, fmt::format("{}:{}\n", kTestUser, kTestPassword));
  ::close(lock);
  return result;
}

std::expected<std::uint16_t, std::string> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  const int failure = errno;
  ::close(fd);
  if (!ok) return std::unexpected(std::string("bind: ") + std::strerror(failure));
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Every process whose parent chain leads to `root`, found through /proc: sshd
// forks one process per connection (and more for privilege separation), and
// those start sessions of their own, so a process group does not hold them.
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 1));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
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
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z';
}

bool wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string public_key_of(const std::filesystem::path& private_key) {
  std::istringstream line(read_text(private_key.string() + ".pub"));
  std::string type;
  std::string key;
  line >> type >> key;
  return type + " " + key;
}

}  // namespace

std::expected<std::unique_ptr<SshdServer>, std::string> SshdServer::start(SshdOptions options) {
  auto server = std::make_unique<SshdServer>(Key());
  if (auto launched = server->launch(options); !launched) return std::unexpected(launched.error());
  return server;
}

std::expected<void, std::string> SshdServer::launch(const SshdOptions& options) {
  const bool root = ::geteuid() == 0;
  if (root) {
    if (auto made = ensure_test_user(); !made) return std::unexpected(made.error());
    const passwd* account = ::getpwnam(kTestUser);
    if (account == nullptr) return std::unexpected(fmt::format("no account {} after creating it", kTestUser));
    user_ = kTestUser;
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    password_login_ = true;
    // sshd refuses to start without its privilege-separation folder.
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("mkdir /run/sshd: {}", std::strerror(errno)));
    }
  } else {
    const passwd* self = ::getpwuid(::geteuid());
    if (self == nullptr) return std::unexpected(std::string("the current user has no password database entry"));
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

  const auto keygen = [&](const std::filesystem::path& path, std::string_view type, std::string_view passphrase) {
    std::vector<std::string> argv{kSshKeygen, "-q", "-t", std::string(type)};
    if (type == "ecdsa") argv.insert(argv.end(), {"-b", "256"});
    argv.insert(argv.end(), {"-N", std::string(passphrase), "-C", "", "-f", path.string()});
    return run_ok(argv);
  };
  for (auto made : {keygen(folder_ / "host_ed25519", "ed25519", ""), keygen(folder_ / "other_host", "ed25519", ""),
                    keygen(folder_ / "other_host_ecdsa", "ecdsa", ""),
                    keygen(key_path(), "ed25519", ""), keygen(passphrase_key_path(), "ed25519", kPassphrase),
                    keygen(unauthorised_key_path(), "ed25519", "")}) {
    if (!made) return std::unexpected(made.error());
  }
  if (options.ecdsa_host_key) {
    if (auto made = keygen(folder_ / "host_ecdsa", "ecdsa", ""); !made) return std::unexpected(made.error());
  }
  {
    std::ofstream keys(folder_ / "authorized_keys");
    keys << public_key_of(key_path()) << "\n" << public_key_of(passphrase_key_path()) << "\n";
  }
  std::filesystem::permissions(folder_ / "authorized_keys", std::filesystem::perms(0644));

  std::string last_failure;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto port = free_port();
    if (!port) return std::unexpected(port.error());
    port_ = *port;
    const auto config = folder_ / "sshd_config";
    {
      std::ofstream out(config);
      out << fmt::format("ListenAddress 127.0.0.1:{}\n", port_)
          << "HostKey " << (folder_ / "host_ed25519").string() << "\n";
      if (options.ecdsa_host_key) out << "HostKey " << (folder_ / "host_ecdsa").string() << "\n";
      out << "PidFile none\n"
          << "UsePAM no\n"
          << "StrictModes no\n"
          << "Subsystem sftp internal-sftp -d " << remote_folder().string() << "\n"
          << "AuthorizedKeysFile " << (folder_ / "authorized_keys").string() << "\n"
          << "PubkeyAuthentication yes\n"
          << "PasswordAuthentication yes\n"
          << "KbdInteractiveAuthentication no\n"
          << "PermitRootLogin no\n"
          << "AllowUsers " << user_ << "\n"
          << "UseDNS no\n"
          << "MaxAuthTries 20\n"
          << "MaxStartups 100\n"
          << "LogLevel VERBOSE\n";
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log_path = (folder_ / "sshd.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string config_path = config.string();
    std::vector<std::string> argv{kSshd, "-D", "-e", "-f", config_path};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, kSshd, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(fmt::format("cannot run {}: {}", kSshd, std::strerror(spawned)));

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      if (accepts_connections(port_)) return {};
      std::this_thread::sleep_for(20ms);
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      wait_for_exit(pid_, kStopTimeout);
    }
    pid_ = -1;
    last_failure = log();
    // Another test process may have taken the port between our probe and sshd's
    // bind; anything else will not get better by trying again.
    if (last_failure.find("Address already in use") == std::string::npos) break;
  }
  return std::unexpected(fmt::format("sshd did not start: {}", last_failure));
}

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

const std::string& SshdServer::password() const {
  static const std::string password = kTestPassword;
  return password;
}

const std::string& SshdServer::passphrase() const {
  static const std::string passphrase = kPassphrase;
  return passphrase;
}

std::string SshdServer::host_key(std::string_view type) const {
  return public_key_of(folder_ / (type == "ssh-ed25519" ? "host_ed25519" : "host_ecdsa"));
}

std::string SshdServer::host_key_fingerprint(std::string_view type) const {
  const auto key = folder_ / (type == "ssh-ed25519" ? "host_ed25519.pub" : "host_ecdsa.pub");
  auto listed = run({kSshKeygen, "-l", "-E", "sha256", "-f", key.string()});
  if (!listed || listed->status != 0) {
    ADD_FAILURE() << "ssh-keygen -l failed for " << key;
    return {};
  }
  std::istringstream fields(listed->output);
  std::string bits;
  std::string fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

std::string SshdServer::other_key(std::string_view type) const {
  return public_key_of(folder_ / (type == "ssh-ed25519" ? "other_host" : "other_host_ecdsa"));
}

std::string SshdServer::known_hosts_line(std::string_view type) const {
  return fmt::format("[127.0.0.1]:{} {}", port_, host_key(type));
}

std::filesystem::path SshdServer::put_remote_file(std::string_view name, std::string_view content) const {
  const auto path = remote_folder() / name;
  write_file(path, content);
  if (::chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
  return path;
}

void SshdServer::signal_all(int signal) const {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  for (const pid_t child : descendants_of(pid_)) ::kill(child, signal);
}

void SshdServer::kill_abruptly() {
  if (pid_ <= 0) return;
  const auto connections = descendants_of(pid_);
  for (const pid_t child : connections) ::kill(child, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait_for_exit(pid_, kStopTimeout);
  pid_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (const pid_t child : connections) {
    while (!has_ended(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
}

void SshdServer::freeze() { signal_all(SIGSTOP); }

void SshdServer::thaw() { signal_all(SIGCONT); }

std::string SshdServer::log() const { return read_text(folder_ / "sshd.log"); }

std::expected<void, std::string> hash_known_hosts(const std::filesystem::path& file) {
  return run_ok({kSshKeygen, "-q", "-H", "-f", file.string()});
}

}  // namespace zyr::testing
