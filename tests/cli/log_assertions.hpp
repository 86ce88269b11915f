#pragma once
// Assertions on the output of the agent binary.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::cli::testing {

// Each of `lines` in `text`, in this order; the first one missing is reported.
inline ::testing::AssertionResult contains_in_order(const std::string& text,
                                                    const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const auto& line : lines) {
    const std::size_t at = text.find(line, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in order): \"" << line << "\"\nin:\n" << text;
    }
    from = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zyr::cli::testing
