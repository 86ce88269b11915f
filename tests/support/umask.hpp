#pragma once
// Sets the process's file mode creation mask for a scope.

#include <sys/stat.h>

namespace zyr::testing {

class Umask final {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

}  // namespace zyr::testing
