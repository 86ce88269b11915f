/*
 * Checks that os_error_text renders an errno value or a std::error_code as its message followed by
 * "(os error N)".
 */
#include "util/os_error.hpp"

#include <errno.h>

#include <gtest/gtest.h>

namespace zyr {
namespace {

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace zyr
