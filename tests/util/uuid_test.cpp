/*
 * Checks the UUID helpers. new_v4 must give a 36-character, lower-case, hyphenated string with
 * version digit 4 and a variant digit of 8, 9, a or b, and two draws must differ. parse must
 * accept the plain, hyphenated, braced and urn:uuid: forms in either letter case, and it must
 * return one lower-case hyphenated text. Each refused input is checked against its exact error
 * text under both UrnPrefix rules, so the messages are part of what the tests hold fixed.
 */
#include "util/uuid.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::uuid {
namespace {

// Only lower-case letters count, so an upper-case hex letter from new_v4 fails the format check.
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
      // Hyphens follow the 8-, 4-, 4- and 4-digit groups, at zero-based offsets 8, 13, 18 and 23,
      // and every other offset must be a hex digit.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-') << "at " << pos;
      } else {
        EXPECT_TRUE(is_lower_hex(id[pos])) << "at " << pos;
      }
    }
    // Version 4, then variant bits 10 (so 8, 9, a or b) in the next group.
    EXPECT_EQ(id[14], '4');
    // find gives npos when the character is none of the four allowed variant digits.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

TEST(NewV4, TwoCallsDiffer) {
  // A repeat would mean the random bits are not drawn fresh for each call.
  EXPECT_NE(new_v4(), new_v4());
}

TEST(Parse, AcceptsTheTextualFormsAndGivesTheHyphenatedLowerCaseForm) {
  constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string text;
    bool lower_case_urn;  // parses with UrnPrefix::LowerCase
    bool any_case_urn;    // parses with UrnPrefix::AnyCase
  };
  const std::vector<Case> cases = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true, true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true, true},
      {"67e5504410b1426f9247bb680e5fe0c8", true, true},
      {"67E5504410B1426F9247BB680E5FE0C8", true, true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true, true},
      {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", true, true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true, true},
      {"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", true, true},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false, true},
      {"Urn:Uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lower = parse(c.text, UrnPrefix::LowerCase);
    const auto any = parse(c.text, UrnPrefix::AnyCase);
    // value_or maps a refusal to a sentinel, so one comparison covers both expectations. In these
    // cases only the letter case of the URN prefix separates the two rules.
    EXPECT_EQ(lower.value_or("refused"), c.lower_case_urn ? kId : "refused");
    EXPECT_EQ(any.value_or("refused"), c.any_case_urn ? kId : "refused");
  }
}

TEST(Parse, NamesTheFaultOfAnythingElse) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The count is taken after any braces or urn:uuid: prefix are removed. So the braced 32-digit
  // form reports 32 bytes, because only the hyphenated form may be wrapped. A leading space is not
  // stripped and gives 37.
  const std::string length =
      "invalid length: expected 32 hexadecimal digits or the hyphenated form of 36 characters, found ";
  // Positions in the messages are one-based and counted inside the braces, so the bad digit of the
  // braced form is still character 36.
  const std::vector<Case> cases = {
      {"abc", length + "3 bytes"},
      {"", length + "0 bytes"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", length + "37 bytes"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", length + "35 bytes"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", length + "32 bytes"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", length + "32 bytes"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid form: an opening brace without a closing one"},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8",
       "invalid group structure: expected a hyphen at character 9 of the hyphenated form"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected a hexadecimal digit at character 36 of the UUID"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}",
       "invalid character: expected a hexadecimal digit at character 36 of the UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const UrnPrefix rule : {UrnPrefix::LowerCase, UrnPrefix::AnyCase}) {
      const auto parsed = parse(c.text, rule);
      // The dereference is evaluated only when the assertion fails, to print the unexpected
      // success.
      ASSERT_FALSE(parsed.has_value()) << *parsed;
      // Both rules must give the same reason, since none of these inputs has a URN prefix.
      EXPECT_EQ(parsed.error(), c.reason);
    }
  }
}

}  // namespace
}  // namespace zyr::uuid
