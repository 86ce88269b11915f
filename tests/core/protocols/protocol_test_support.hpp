#pragma once
// Helpers shared by the handler tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/protocols/handler.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core::protocols::testing {

// Runs one operation to its end on a runtime of its own.
template <typename T>
T run(runtime::Task<T> task) {
  runtime::Runtime runtime(1);
  return runtime.block_on(std::move(task));
}

// `size` bytes of a pattern that repeats every 251 bytes, so that misplaced
// chunks show.
inline std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The names in `folder`, sorted: shows any temporary file left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Records the progress calls, from whichever thread makes them.
class ProgressLog {
 public:
  using Call = std::pair<std::uint64_t, std::uint64_t>;

  ProgressCallback callback() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(done, total);
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

inline constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace zyr::core::protocols::testing
