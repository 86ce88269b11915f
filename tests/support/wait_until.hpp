#pragma once
// Waiting on a condition that another process or thread makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace zyr::testing {

// Polls `condition` every 10 ms until it holds (true) or `limit` passed
// (false): a bound against a hung peer, not a timing assertion.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zyr::testing
