#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "util/file_io.hpp"

extern char** environ;

namespace zyr::process {
namespace {

using Fd = files::UniqueFd;
using files::OsError;

struct Pipe {
  Fd read_end, write_end;
};

// Moves a close-on-exec descriptor above the standard three, so that a pipe
// made while the agent has one of 0-2 closed cannot collide with the dup2
// actions that place the pipe ends there in the child.
std::expected<Fd, OsError> above_standard(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(OsError{errno});
  return Fd(moved);
}

std::expected<Pipe, OsError> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(OsError{errno});
  Fd read_end(ends[0]), write_end(ends[1]);
  auto read_moved = above_standard(std::move(read_end));
  if (!read_moved) return std::unexpected(read_moved.error());
  auto write_moved = above_standard(std::move(write_end));
  if (!write_moved) return std::unexpected(write_moved.error());
  return Pipe{std::move(*read_moved), std::move(*write_moved)};
}

class FileActions final {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes final {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// posix_spawn returns its error instead of setting errno; 0 is success.
int prepare_actions(FileActions& actions, Stdin stdin_source, const Pipe& out, const Pipe& err) {
  if (!actions.ok()) return ENOMEM;
  if (stdin_source == Stdin::Null) {
    if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
      return rc;
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO))
    return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO))
    return rc;
  // Descriptors opened elsewhere in the agent without O_CLOEXEC must not leak.
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
}

// Every signal, including the two real-time signals glibc keeps for itself
// (32 and 33): its sigfillset leaves them out, and its posix_spawn then sets
// them to SIG_IGN in the child while it runs on the parent's memory, which exec
// keeps. Naming them in the set of signals to reset makes them SIG_DFL again.
// sigaddset refuses them, so their bits are set directly.
sigset_t every_signal() {
  sigset_t all;
  ::sigfillset(&all);
#ifdef __GLIBC__
  constexpr int kBitsPerWord = 8 * sizeof(all.__val[0]);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigismember(&all, sig) == 0)
      all.__val[(sig - 1) / kBitsPerWord] |= 1UL << ((sig - 1) % kBitsPerWord);
  }
#endif
  return all;
}

int prepare_attributes(SpawnAttributes& attributes, bool own_process_group) {
  if (!attributes.ok()) return ENOMEM;
  sigset_t all = every_signal(), none;
  ::sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all)) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attributes.get(), &none)) return rc;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    // Group 0 makes the child's pid the group's id; the child joins it
    // before its exec, so nothing the program starts is outside it.
    if (int rc = ::posix_spawnattr_setpgroup(attributes.get(), 0)) return rc;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return ::posix_spawnattr_setflags(attributes.get(), flags);
}

// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// NULL-terminated pointer array over `texts`; posix_spawn only reads through it.
std::vector<char*> c_strings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> pointers;
  pointers.reserve(rest.size() + 2);
  pointers.push_back(const_cast<char*>(first.c_str()));
  for (const auto& text : rest) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {ExitStatus::Kind::Exited, info.si_status};
  return {ExitStatus::Kind::Signalled, info.si_status};
}

ExitStatus status_from_wait(int status) {
  if (WIFEXITED(status)) return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
  return {ExitStatus::Kind::Signalled, WTERMSIG(status)};
}

// Reaps our child, through its pidfd when we have one, otherwise by its pid:
// never waitpid(-1), which could take another part of the agent's child.
std::expected<ExitStatus, OsError> reap(pid_t pid, const Fd& pidfd) {
  for (;;) {
    if (pidfd.is_open()) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) == 0)
        return status_from_siginfo(info);
    } else {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid) return status_from_wait(status);
    }
    if (errno != EINTR) return std::unexpected(OsError{errno});
  }
}

// One output stream of the child: the read end of its pipe and what was kept.
struct Stream {
  Fd fd;
  std::string* kept;
  bool* truncated;
  std::size_t cap;
};

// Reads what is available; closes the stream at its end.
std::expected<void, OsError> read_available(Stream& stream) {
  std::array<char, 64 * 1024> buffer;
  const auto got = files::read_some(stream.fd.get(), buffer);
  if (!got)
    return got.error().os_errno == EAGAIN ? std::expected<void, OsError>{} : std::unexpected(got.error());
  const std::size_t received = *got;
  if (received == 0) {
    static_cast<void>(stream.fd.close());
    return {};
  }
  const std::size_t room = stream.cap - std::min(stream.cap, stream.kept->size());
  stream.kept->append(buffer.data(), std::min(room, received));
  if (received > room) *stream.truncated = true;
  return {};
}

// Ends a stopped child: SIGTERM once the stop is asked, SIGKILL a second
// later. With a process group of its own the whole group is signalled. The
// child is reaped only after the last signal: until then its pid, and so the
// id of its group, cannot be taken by another process.
class Stopper final {
 public:
  Stopper(pid_t pid, bool whole_group, const std::function<bool()>& should_stop)
      : pid_(pid), whole_group_(whole_group), should_stop_(should_stop) {}
  // How long one poll may wait: for ever without a stop question.
  int poll_timeout_ms() const { return should_stop_ ? 100 : -1; }
  // Asks the stop question, and sends the signal that is due.
  void check() {
    if (!should_stop_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!stopping_) {
      if (!should_stop_()) return;
      stopping_ = true;
      kill_after_ = now + std::chrono::seconds(1);
      send(SIGTERM);
    } else if (now >= kill_after_ && (whole_group_ || !exited_)) {
      kill_now();
    }
  }
  // Ends the child (or its group) at once, as no one is left to read it.
  void kill_now() {
    if (killed_) return;
    killed_ = true;
    send(SIGKILL);
  }
  void exited() { exited_ = true; }
  bool stopping() const { return stopping_; }
  // A lone child is ended once it exited; a group only after its SIGKILL,
  // since what the child started may outlive the child.
  bool ended() const { return stopping_ && (killed_ || (!whole_group_ && exited_)); }

 private:
  void send(int signal_number) const { ::kill(whole_group_ ? -pid_ : pid_, signal_number); }

  pid_t pid_;
  bool whole_group_;
  const std::function<bool()>& should_stop_;
  bool stopping_ = false;
  bool killed_ = false;
  bool exited_ = false;
  std::chrono::steady_clock::time_point kill_after_{};
};

// Once the child has exited, the pipes may still be held open by processes it
// left running (a hook's `daemon &` without redirections): their output is
// read for a short grace only, so they cannot hold the run until they end.
class ExitedGrace final {
 public:
  // Starts the grace at the first call after the exit; true once it is over.
  bool over(bool exited) {
    if (!exited) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!until_) until_ = now + std::chrono::seconds(1);
    return now >= *until_;
  }
  // `timeout_ms` (-1: for ever) cut to what is left of a started grace.
  int bound(int timeout_ms) const {
    if (!until_) return timeout_ms;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until_ - std::chrono::steady_clock::now());
    const int left_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    return timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> until_;
};

// Drains both streams and watches the child's pidfd in one poll loop, so a
// child that fills either pipe never stalls; the child is reaped by the caller
// once this returns. Without a pidfd the run ends once both streams have
// ended (a stop then always goes on to SIGKILL). A stopped run does not wait
// for output that the child's own children may hold open.
std::expected<void, OsError> drain(Fd& pidfd, std::array<Stream, 2>& streams, Stopper& stopper) {
  ExitedGrace grace;
  bool exited = false;
  for (;;) {
    stopper.check();
    if (stopper.ended()) return std::unexpected(OsError{ECANCELED});
    const bool streams_open = streams[0].fd.is_open() || streams[1].fd.is_open();
    if (!stopper.stopping() && (grace.over(exited) || (!streams_open && (exited || !pidfd.is_open()))))
      return {};
    std::array<pollfd, 3> polled{};
    std::array<int, 3> owner{};  // index into streams, or 2 for the pidfd
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd.is_open()) continue;
      polled[count] = {streams[i].fd.get(), POLLIN, 0};
      owner[count++] = i;
    }
    if (!exited && pidfd.is_open()) {
      polled[count] = {pidfd.get(), POLLIN, 0};
      owner[count++] = 2;
    }
    const int timeout_ms =
        stopper.stopping() ? stopper.poll_timeout_ms() : grace.bound(stopper.poll_timeout_ms());
    if (::poll(polled.data(), count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{errno});
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      if (owner[i] == 2) {
        exited = true;
        stopper.exited();
        continue;
      }
      if (polled[i].revents & POLLNVAL) return std::unexpected(OsError{EBADF});
      auto read = read_available(streams[owner[i]]);
      if (!read) return read;
    }
  }
}

}  // namespace

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (overrides.contains(std::string(name))) continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::expected<Output, std::string> run_to_completion(const Command& command) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error().display());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error().display());

  FileActions actions;
  if (int rc = prepare_actions(actions, command.stdin_source, *out, *err))
    return std::unexpected(OsError{rc}.display());
  SpawnAttributes attributes;
  if (int rc = prepare_attributes(attributes, command.own_process_group))
    return std::unexpected(OsError{rc}.display());

  auto argv = c_strings(command.program, command.arguments);
  auto envp = c_strings(command.environment);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(),
                              envp.data()))
    return std::unexpected(OsError{rc}.display());

  // Our copies of the write ends must go, or the streams never end.
  static_cast<void>(out->write_end.close());
  static_cast<void>(err->write_end.close());
  // pidfd_open works on a child that has already exited: it stays a zombie
  // until we reap it. Without a pidfd (an old kernel) we wait by pid.
  Fd pidfd(open_pidfd(pid));

  Output output;
  std::array<Stream, 2> streams{Stream{std::move(out->read_end), &output.stdout_bytes,
                                       &output.stdout_truncated, command.output_cap_bytes},
                                Stream{std::move(err->read_end), &output.stderr_bytes,
                                       &output.stderr_truncated, command.output_cap_bytes}};
  Stopper stopper(pid, command.own_process_group, command.should_stop);
  auto drained = drain(pidfd, streams, stopper);
  // A child whose output could not be read is ended: the run fails either
  // way, and the reap below must not wait for one that ignores SIGTERM, or
  // that only sleeps, while no stop could reach it any more.
  if (!drained) stopper.kill_now();
  // Closing the read ends lets a writing child end on SIGPIPE instead of
  // stalling; then it is reaped so it never lingers as a zombie.
  for (auto& stream : streams) static_cast<void>(stream.fd.close());
  auto status = reap(pid, pidfd);
  if (!drained) return std::unexpected(drained.error().display());
  if (!status) return std::unexpected(status.error().display());
  output.status = *status;
  return output;
}

}  // namespace zyr::process
