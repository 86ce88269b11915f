// Replaces the allocating forms of the global operator new of a test
// executable (support/failing_allocation.hpp says what for). Each form hands
// its call to the definition it hides, found with dlsym(RTLD_NEXT): the
// sanitizer's under ASan, libstdc++'s otherwise. operator delete is left
// alone, so every block is freed by the allocator that made it.

#include "support/failing_allocation.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Plain thread-local integers: reading them needs no initialisation that
// could itself allocate.
thread_local std::size_t countdown = 0;
std::atomic<std::size_t> failures{0};

// True when this allocation is the one the thread was armed for.
bool strikes() noexcept {
  if (countdown == 0) return false;
  if (--countdown != 0) return false;
  failures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

template <typename Function>
Function next_definition(const char* mangled_name) noexcept {
  void* found = dlsym(RTLD_NEXT, mangled_name);
  if (found == nullptr) std::abort();  // no allocator to hand the call to
  return reinterpret_cast<Function>(found);
}

using Plain = void* (*)(std::size_t);
using Nothrow = void* (*)(std::size_t, const std::nothrow_t&) noexcept;
using Aligned = void* (*)(std::size_t, std::align_val_t);
using AlignedNothrow = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept;

// Each looked up once; a race only stores the same address twice.
template <typename Function>
Function cached(std::atomic<Function>& slot, const char* mangled_name) noexcept {
  Function function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = next_definition<Function>(mangled_name);
    slot.store(function, std::memory_order_release);
  }
  return function;
}

std::atomic<Plain> next_new{nullptr}, next_new_array{nullptr};
std::atomic<Nothrow> next_new_nothrow{nullptr}, next_new_array_nothrow{nullptr};
std::atomic<Aligned> next_new_aligned{nullptr}, next_new_array_aligned{nullptr};
std::atomic<AlignedNothrow> next_new_aligned_nothrow{nullptr}, next_new_array_aligned_nothrow{nullptr};

}  // namespace

namespace zyr::testing {

void fail_nth_allocation(std::size_t nth) noexcept {
  countdown = nth;
}

std::size_t failed_allocations() noexcept {
  return failures.load(std::memory_order_relaxed);
}

}  // namespace zyr::testing

void* operator new(std::size_t size) {
  if (strikes()) throw std::bad_alloc();
  return cached(next_new, "_Znwm")(size);
}

void* operator new[](std::size_t size) {
  if (strikes()) throw std::bad_alloc();
  return cached(next_new_array, "_Znam")(size);
}

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  if (strikes()) return nullptr;
  return cached(next_new_nothrow, "_ZnwmRKSt9nothrow_t")(size, tag);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  if (strikes()) return nullptr;
  return cached(next_new_array_nothrow, "_ZnamRKSt9nothrow_t")(size, tag);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  if (strikes()) throw std::bad_alloc();
  return cached(next_new_aligned, "_ZnwmSt11align_val_t")(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (strikes()) throw std::bad_alloc();
  return cached(next_new_array_aligned, "_ZnamSt11align_val_t")(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  if (strikes()) return nullptr;
  return cached(next_new_aligned_nothrow, "_ZnwmSt11align_val_tRKSt9nothrow_t")(size, alignment, tag);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  if (strikes()) return nullptr;
  return cached(next_new_array_aligned_nothrow, "_ZnamSt11align_val_tRKSt9nothrow_t")(size, alignment, tag);
}
