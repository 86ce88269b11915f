#include "support/as_user.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zyr::testing {

bool running_as_root() {
  return ::geteuid() == 0;
}

int run_in_child(const std::function<bool()>& prepare, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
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
  return run_in_child(
      [&] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
               ::setresuid(uid, uid, uid) == 0;
      },
      body);
}

std::vector<std::string> as_unprivileged(uid_t uid, gid_t gid) {
  if (!running_as_root()) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          "--clear-groups"};
}

}  // namespace zyr::testing
