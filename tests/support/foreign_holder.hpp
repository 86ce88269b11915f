#pragma once
// Another local user who puts files of their own at names the agent might use
// and holds each locked (flock), for as long as the test wants: a process of
// its own, started through setpriv, that says when its files are in place and
// ends when told.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/as_user.hpp"

namespace zyr::testing {

class ForeignHolder final {
 public:
  // Creates each of `names` in `folder` as `uid`/`gid`, holding "theirs\n",
  // locks it, and returns once every one is in place (ready() tells whether
  // that worked). Needs root, and a folder that user may write.
  ForeignHolder(const std::filesystem::path& folder, const std::vector<std::string>& names,
                uid_t uid = kNobodyUid, gid_t gid = kNobodyGid);
  // Releases the locks and waits for the process to end.
  ~ForeignHolder();
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;  // the writing end of the holder's standard input
  bool ready_ = false;
};

}  // namespace zyr::testing
