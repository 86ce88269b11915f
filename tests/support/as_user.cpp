/*
 * Forks children that drop root to a given uid and gid for tests: run_in_child and run_as_user run
 * a body once and return its exit status, as_unprivileged gives setpriv arguments for a separate
 * program, and UserLoop keeps a child repeating a step until destroyed. Each privileged path first
 * checks running_as_root and does nothing otherwise. UserLoop's constructor waits on a pipe for
 * the child's ready byte, and its destructor kills and reaps the child.
 */
#include "support/as_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zyr::testing {
namespace {

// Drops every privilege to `uid`/`gid`, supplementary groups included.
bool become(uid_t uid, gid_t gid) {
  // Groups and gid go before uid: once the real, effective and saved uid are no longer root, the
  // later calls would be refused.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

}  // namespace

bool running_as_root() {
  return ::geteuid() == 0;
}

int run_in_child(const std::function<bool()>& prepare, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // 125 marks a failed prepare; body's value is masked to the 0 to 255 an exit status can carry,
    // so 256 would be seen as 0.
    if (!prepare()) ::_exit(125);
    ::_exit(body() & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> run_as_user(uid_t uid, gid_t gid, const std::function<int()>& body) {
  if (!running_as_root()) return std::nullopt;
  return run_in_child([&] { return become(uid, gid); }, body);
}

std::vector<std::string> as_unprivileged(uid_t uid, gid_t gid) {
  if (!running_as_root()) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          "--clear-groups"};
}

UserLoop::UserLoop(const std::function<bool()>& prepare, const std::function<void()>& step, uid_t uid,
                   gid_t gid) {
  if (!running_as_root()) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ends[0]);
    if (!become(uid, gid) || !prepare()) ::_exit(125);
    const char ready = 1;
    if (::write(ends[1], &ready, 1) != 1) ::_exit(125);
    ::close(ends[1]);
    const auto end = std::chrono::steady_clock::now() + kLongestUserLoop;
    while (::getppid() == parent && std::chrono::steady_clock::now() < end) step();
    ::_exit(0);
  }
  ::close(ends[1]);
  if (pid_ > 0) {
    char ready = 0;
    ssize_t got = 0;
    // The parent closed its write end first, so a child that exits without writing makes read
    // return 0 and ready_ stay false instead of blocking.
    while ((got = ::read(ends[0], &ready, 1)) < 0 && errno == EINTR) {
    }
    ready_ = got == 1;
  }
  ::close(ends[0]);
}

UserLoop::~UserLoop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool UserLoop::running() const {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped; si_pid stays 0 while it has not exited.
  return pid_ > 0 && ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace zyr::testing
