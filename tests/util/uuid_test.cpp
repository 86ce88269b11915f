#include "util/uuid.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zyr::uuid {
namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(NewV4, HasTheHyphenatedLowerCaseFormWithVersionAndVariant) {
  // Several draws, so that a fixed nibble that only happens to look right
  // once is unlikely to pass.
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_v4();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-') << "at " << pos;
      } else {
        EXPECT_TRUE(is_lower_hex(id[pos])) << "at " << pos;
      }
    }
    // Version 4, then variant bits 10 (so 8, 9, a or b) in the next group.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

TEST(NewV4, TwoCallsDiffer) {
  EXPECT_NE(new_v4(), new_v4());
}

}  // namespace
}  // namespace zyr::uuid
