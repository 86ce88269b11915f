#pragma once
// Running a piece of a test as another, unprivileged user: what the agent may
// and may not do when it is not root, and what a hostile local user can plant.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zyr::testing {

// The "nobody" account every Debian system has.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// True when the test runs as root, the only user that can switch to another.
bool running_as_root();

// Runs `body` in a forked child once `prepare` has succeeded there (the child
// exits 125 when it fails), and returns the child's exit status (the value
// `body` returned, 0 to 255), or -1 when the child did not exit normally. The
// child ends with _exit, so nothing of the test process (output buffers, test
// state) is flushed or changed twice.
int run_in_child(const std::function<bool()>& prepare, const std::function<int()>& body);

// Runs `body` in a forked child that has become `uid`/`gid` with no
// supplementary groups, and returns the child's exit status (the value `body`
// returned, 0 to 255), or -1 when the child did not exit normally. Absent when
// the test is not root. The child ends with _exit, so nothing of the test
// process (output buffers, test state) is flushed or changed twice.
std::optional<int> run_as_user(uid_t uid, gid_t gid, const std::function<int()>& body);

// The arguments that run a program (given after them) as `uid`/`gid` without
// supplementary groups, through setpriv; nothing when the test is not root and
// so already runs unprivileged.
std::vector<std::string> as_unprivileged(uid_t uid = kNobodyUid, gid_t gid = kNobodyGid);

// How long a UserLoop's child loops at most: longer than any race a test runs.
inline constexpr std::chrono::seconds kLongestUserLoop{120};

// Another user racing the test: `step`, again and again, in a forked child
// that has become `uid`/`gid` (as in run_as_user) and has then run `prepare`
// there, until the object is destroyed. `prepare` and `step` may make nothing
// but system calls: the test process may have other threads. The child also
// ends on its own once the test process is gone or kLongestUserLoop has
// passed, so a test that dies never leaves it behind.
class UserLoop final {
 public:
  // Returns once the child has said that `prepare` succeeded, or has ended
  // without saying so.
  UserLoop(const std::function<bool()>& prepare, const std::function<void()>& step, uid_t uid = kNobodyUid,
           gid_t gid = kNobodyGid);
  // Ends the child (SIGKILL) and reaps it.
  ~UserLoop();
  UserLoop(const UserLoop&) = delete;
  UserLoop& operator=(const UserLoop&) = delete;

  // The child became the user and `prepare` succeeded there: false when the
  // test is not root, or the child ended first.
  bool ready() const { return ready_; }
  // The child still loops. It is not reaped here, so its id stays ours until
  // the destructor.
  bool running() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace zyr::testing
