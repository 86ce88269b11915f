#pragma once
// Accounts and groups of a test's own, for the rules that depend on who is in
// a group: copies of /etc/passwd and /etc/group with them added, seen only in
// a mount namespace that the test makes, where the copies are bind-mounted
// over the originals. The machine's accounts never change.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zyr::testing {

// What the copies add, each at a free id. The names are "zyr-solo" and so on.
struct TestAccounts {
  uid_t solo = 0;        // zyr-solo, alone in its own group zyr-solo (no list)
  gid_t solo_group = 0;  // zyr-solo
  uid_t mate = 0;        // zyr-mate, whose primary group is zyr-crew
  gid_t crew = 0;        // zyr-crew: zyr-mate's primary group, listing zyr-solo
  gid_t team = 0;        // zyr-team: lists zyr-solo and zyr-mate, nobody's primary group
  gid_t empty = 0;       // zyr-empty: no member at all
  gid_t roots = 0;       // zyr-roots: lists root alone
  gid_t nameless = 0;    // an id no group has, nor any account as its primary group
};

class PrivateAccounts final {
 public:
  // Writes the copies. Fails with the reason it cannot be used (not root, no
  // mount namespace), for the test to skip with.
  static std::expected<PrivateAccounts, std::string> make();

  const TestAccounts& ids() const { return ids_; }

  // The arguments that run a program (given after them) in a mount namespace
  // of its own where the copies are the account databases, under umask 002,
  // as `uid`/`gid` with the supplementary groups the copies give that
  // account (setpriv --init-groups).
  std::vector<std::string> run_as(uid_t uid, gid_t gid) const;

  // Runs `body` in a forked child that has a mount namespace of its own where
  // the copies are the account databases, and returns the child's exit status
  // (the value `body` returned, 0 to 255): 125 when the namespace could not
  // be made, -1 when the child did not exit normally. The child ends with
  // _exit, so nothing of the test process is flushed or changed twice.
  int run(const std::function<int()>& body) const;

 private:
  PrivateAccounts() = default;

  std::unique_ptr<TempDir> dir_;
  TestAccounts ids_;
};

}  // namespace zyr::testing
