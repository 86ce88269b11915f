/*
 * Starts background servers with posix_spawn, each writing standard output and error to one log
 * file and usually leading a process group of its own, so that a single group signal reaches its
 * children too. Readiness is polled every kPollPeriod through a predicate, either a ready file or
 * a port that accepts connections, and a child seen to exit is reaped during that check. Teardown
 * sends SIGTERM, then SIGKILL, to that group. start_on_free_port probes a port, launches on it and
 * tries a fresh port when the start fails. run_command runs a helper to its end over two pipes.
 */
#include "peers/peer_process.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/spawn_defaults.hpp"

// Read by inherited_environment and environment_without_python to copy the test's own environment.
extern char** environ;

namespace zyr::testing {
namespace {

using namespace std::chrono_literals;

// kPollPeriod sets how often the exit and readiness loops check again; kStopLimit is the SIGTERM
// grace that start_with_ready_file gives a server that timed out.
constexpr auto kPollPeriod = 10ms;
constexpr auto kStopLimit = 10s;

// The address and port are put in network byte order; port 0 lets bind pick a free ephemeral port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// close() runs before the check, so a failure while flushing the last bytes also shows in the
// stream state.
std::expected<void, std::string> write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  return variables;
}

std::vector<std::string> environment_without_python() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // The prefix includes '=', so only these two names are dropped and a variable such as
    // PYTHONPATHX=… is kept.
    if (variable.starts_with("PYTHONHOME=") || variable.starts_with("PYTHONPATH=")) continue;
    variables.emplace_back(variable);
  }
  return variables;
}

std::expected<pid_t, std::string> spawn_peer(const PeerSpawn& spawn) {
  if (spawn.argv.empty()) return std::unexpected(std::string("cannot run a program without a name"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so any read from it gets end-of-file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The mode applies only when the file is created; an existing log keeps its permissions.
  const int flags = O_WRONLY | O_CREAT | (spawn.truncate_output ? O_TRUNC : O_APPEND);
  posix_spawn_file_actions_addopen(&actions, 1, spawn.output.c_str(), flags,
                                   spawn.truncate_output ? 0644 : 0600);
  // Standard error duplicates descriptor 1 after that open, so both streams share one file offset
  // and interleave in a single log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child's group id equal its pid, which the kill(-pid, …) calls in
  // stop_process_group rely on.
  if (spawn.own_process_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  auto args = c_strings(spawn.argv);
  auto env = c_strings(spawn.environment);
  pid_t pid = -1;
  // posix_spawn does not search PATH and returns an error number instead of setting errno, so the
  // message uses strerror(failure).
  const int failure = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0)
    return std::unexpected(fmt::format("cannot run {}: {}", spawn.argv[0], std::strerror(failure)));
  return pid;
}

bool has_exited(pid_t pid) {
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  // ECHILD counts as ended: the pid was already reaped, for example by an earlier has_exited, so
  // the loops waiting on it do not spin until their limit.
  return reaped == pid || (reaped < 0 && errno == ECHILD);
}

bool wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_exited(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollPeriod);
  }
  return true;
}

void stop_process_group(pid_t pid, std::chrono::steady_clock::duration limit) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // wait_for_exit reaps only the group leader; other members have already received SIGTERM.
  if (wait_for_exit(pid, limit)) return;
  ::kill(-pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking waitpid returns; it is retried only when a signal
  // interrupts it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// ready is checked before exit, so a server that became ready and then ended within one period
// still counts as Ready; the deadline is checked last, which gives one more check after time runs
// out.
Readiness wait_until_ready(pid_t pid, std::chrono::steady_clock::duration limit,
                           const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return Readiness::Ready;
    if (has_exited(pid)) return Readiness::Exited;
    if (std::chrono::steady_clock::now() > deadline) return Readiness::TimedOut;
    std::this_thread::sleep_for(kPollPeriod);
  }
}

std::expected<pid_t, std::string> start_with_ready_file(const PeerSpawn& spawn,
                                                        const std::filesystem::path& ready,
                                                        std::chrono::steady_clock::duration limit,
                                                        std::string_view name) {
  auto pid = spawn_peer(spawn);
  if (!pid) return pid;
  switch (wait_until_ready(*pid, limit, [&] { return std::filesystem::exists(ready); })) {
    case Readiness::Ready:
      return pid;
    // has_exited has already reaped the child, so there is nothing to stop.
    case Readiness::Exited:
      return std::unexpected(fmt::format("{} ended early: {}", name, read_text(spawn.output)));
    case Readiness::TimedOut:
      break;
  }
  // The output is read before the stop, so the quoted text is what the server wrote while
  // starting.
  auto failure = fmt::format("{} did not start: {}", name, read_text(spawn.output));
  stop_process_group(*pid, kStopLimit);
  return std::unexpected(std::move(failure));
}

// Each attempt probes a new port. A launch error is returned at once without another try. A child
// that exited was already reaped and is not stopped; only a timed-out one goes to server.stop. For
// example, with attempts = 3 and two "Address already in use" failures, the third port is used.
std::expected<StartedServer, std::string> start_on_free_port(const FreePortServer& server) {
  for (int attempt = 0; attempt < server.attempts; ++attempt) {
    auto port = free_port();
    if (!port) return std::unexpected(port.error());
    auto pid = server.launch(*port);
    if (!pid) return std::unexpected(pid.error());
    const auto started =
        wait_until_ready(*pid, server.limit, [&] { return accepts_connections(*port, server.greeting); });
    if (started == Readiness::Ready) return StartedServer{*pid, *port};
    if (started == Readiness::TimedOut) server.stop(*pid);
    if (!server.may_retry(read_text(server.output))) break;
  }
  return std::unexpected(fmt::format("{} did not start: {}", server.name, read_text(server.output)));
}

bool port_taken(const std::string& output) {
  return output.find("Address already in use") != std::string::npos;
}

// Binding port 0 and reading the result back with getsockname yields the kernel's pick; the socket
// is closed again, so the port is only likely, not reserved, to stay free.
std::expected<std::uint16_t, std::string> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  // errno is saved before close(), which may change it.
  const int failure = errno;
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("bind: {}", std::strerror(failure)));
  return ntohs(address.sin_port);
}

std::expected<LoopbackListener, std::string> listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // The && chain stops at the first failing call, and errno is read before close() so that call's
  // cause is reported.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int failure = errno;
    ::close(fd);
    return std::unexpected(fmt::format("bind or listen: {}", std::strerror(failure)));
  }
  return LoopbackListener{fd, ntohs(address.sin_port)};
}

int connect_to_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// free_port closes its socket, so nothing listens on the returned port; when no port is found, the
// result is 0 after the test is marked failed.
std::uint16_t closed_port() {
  auto port = free_port();
  if (!port) ADD_FAILURE() << port.error();
  return port.value_or(0);
}

bool accepts_connections(std::uint16_t port, std::string_view greeting) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (ok && !greeting.empty()) {
    pollfd entry{fd, POLLIN, 0};
    std::string received(greeting.size(), '\0');
    // poll waits up to 2000 ms for the first bytes, and MSG_WAITALL gathers a greeting split
    // across segments. For example, greeting "220 " needs exactly those 4 bytes.
    ok = ::poll(&entry, 1, 2000) == 1 &&
         ::recv(fd, received.data(), received.size(), MSG_WAITALL) == static_cast<ssize_t>(received.size()) &&
         received == greeting;
  }
  ::close(fd);
  return ok;
}

std::expected<RunOutcome, std::string> run_command(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   std::string_view input) {
  if (argv.empty()) return std::unexpected(std::string("cannot run a program without a name"));
  int in_pipe[2];
  int out_pipe[2];
  // The ends are close-on-exec; dup2 clears that flag on descriptors 0, 1 and 2, so the child
  // keeps only those copies.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int failure = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(fmt::format("pipe: {}", std::strerror(failure)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  auto args = c_strings(argv);
  auto env = c_strings(environment);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return std::unexpected(fmt::format("cannot run {}: {}", argv[0], std::strerror(spawned)));
  }
  // A child that exits without reading its input must not end the test.
  const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
  // Partial writes are resumed and EINTR retried; any other failure, such as EPIPE from a child
  // that stopped reading, ends the input.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::signal(SIGPIPE, previous);
  ::close(in_pipe[1]);
  RunOutcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  // A blocking wait retried on EINTR; a child killed by a signal gives status -1 below.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace zyr::testing
