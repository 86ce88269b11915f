#pragma once
// Makes allocations fail as a process out of memory would: operator new throws
// std::bad_alloc (its nothrow forms return null). Only the test executables
// built with tests/failing_allocation/failing_allocation.cpp have it; there
// every other allocation goes to the usual operator new (the sanitizer's under
// ASan), so its checks stay as they are.
//
// The failure is armed per thread: the `nth` allocation (from 1) that the
// calling thread makes after fail_nth_allocation, and that one only. A test
// that walks n = 1, 2, … until no allocation failed reaches every allocation
// of the code it runs between arming and disarming.

#include <cstddef>

namespace zyr::testing {

// Arms the calling thread: its `nth` allocation from now fails; 0 disarms.
void fail_nth_allocation(std::size_t nth) noexcept;
// Disarms the calling thread (an armed failure that has not struck yet is dropped).
inline void allow_allocations() noexcept {
  fail_nth_allocation(0);
}
// How many allocations have failed so far, on every thread together.
std::size_t failed_allocations() noexcept;

// Arms the calling thread for its life and disarms it when it ends.
class FailingAllocation final {
 public:
  explicit FailingAllocation(std::size_t nth) noexcept : before_(failed_allocations()) {
    fail_nth_allocation(nth);
  }
  ~FailingAllocation() { allow_allocations(); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether an allocation has failed since this was armed (on any thread).
  bool struck() const noexcept { return failed_allocations() != before_; }

 private:
  std::size_t before_;
};

}  // namespace zyr::testing
