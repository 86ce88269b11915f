#pragma once
// What the children that tests start are given. They begin with default signal
// dispositions and an empty mask, whatever the test runner ignores or blocks (a
// runner started under nohup or in the background ignores SIGINT, and its
// children would too).

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace zyr::testing {

// posix_spawn attributes that give the child every signal's default action
// and an empty signal mask. Pass get() to posix_spawn.
class DefaultSignals final {
 public:
  DefaultSignals() {
    ::posix_spawnattr_init(&attributes_);
    sigset_t none;
    ::sigemptyset(&none);
    sigset_t all;
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignals() { ::posix_spawnattr_destroy(&attributes_); }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// argv or envp for posix_spawn: a pointer to each of `texts` (which must
// outlive the result) and the closing null pointer.
inline std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace zyr::testing
