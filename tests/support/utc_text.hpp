#pragma once
// Instants written as the store writes them, for tests that read better with
// "2025-03-01T09:30:00+00:00" than with arithmetic on the epoch.

#include <string>

#include <gtest/gtest.h>

#include "util/time.hpp"

namespace zyr::testing {

// The instant that an RFC 3339 text names; a text that names none fails the
// test and gives the epoch.
inline time::UtcTime at(const std::string& text) {
  auto parsed = time::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(time::UtcTime{});
}

}  // namespace zyr::testing
