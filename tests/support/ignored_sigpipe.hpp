#pragma once
// SIGPIPE ignored while the object lives: a write to a child (a pipe, a FIFO)
// whose reader has gone fails with EPIPE instead of killing the test. The
// children that tests start get the default action back (spawn_defaults.hpp).

#include <signal.h>

namespace zyr::testing {

class IgnoredSigpipe final {
 public:
  IgnoredSigpipe() : previous_(::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoredSigpipe() { ::signal(SIGPIPE, previous_); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  sighandler_t previous_;
};

}  // namespace zyr::testing
