#pragma once
// Running a piece of a test as another, unprivileged user: what the agent may
// and may not do when it is not root, and what a hostile local user can plant.

#include <sys/types.h>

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

}  // namespace zyr::testing
