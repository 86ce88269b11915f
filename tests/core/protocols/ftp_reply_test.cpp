/*
 * Checks FtpReplyParser, which is fed one reply line at a time. Each `feed` returns an outer empty
 * value when it refuses the line, an empty inner value while more lines are needed, and the
 * complete FtpReply once the final line arrives. A continued reply opens with "code-" and ends
 * only at a line of the same code followed by a blank or by nothing. Further tests bound the total
 * size of a reply, and check that `kind` is the code's first digit.
 */
#include "core/protocols/ftp_reply.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::core::protocols {
namespace {

// One parser case: the lines to feed in order, and what feeding the last of them must yield.
struct ReplyCase {
  std::string name;
  std::vector<std::string> lines;
  // The reply, once the last line is fed; nullopt: the last line is refused.
  std::optional<FtpReply> expected;
};

// Feeds the lines until the parser answers; the answer must come with the last
// line, never earlier.
TEST(FtpReplyParser, Table) {
  // Lines inside a continued reply are joined with '\n'. The marker is stripped only from the
  // first and last lines, so "220x" or "221 other code" inside stays as text.
  const std::vector<ReplyCase> cases = {
      {"one line", {"220 Service ready"}, FtpReply{220, "Service ready"}},
      {"one line keeps inner and trailing blanks", {"226  Done  "}, FtpReply{226, " Done  "}},
      {"a bare code has no text", {"200"}, FtpReply{200, ""}},
      {"a code and a blank has no text", {"221 "}, FtpReply{221, ""}},
      {"lowest and highest codes", {"100 x"}, FtpReply{100, "x"}},
      {"highest code", {"599 x"}, FtpReply{599, "x"}},
      {"multi-line",
       {"211-Features:", " SIZE", " UTF8", "211 End"},
       FtpReply{211, "Features:\n SIZE\n UTF8\nEnd"}},
      {"multi-line ended by a bare code", {"230-Welcome", "230"}, FtpReply{230, "Welcome\n"}},
      {"lines with other codes or a hyphen are text",
       {"220-Hello", "123 not the end", "220-still not", "221 other code", "220 Ready"},
       FtpReply{220, "Hello\n123 not the end\n220-still not\n221 other code\nReady"}},
      {"an empty line inside is text", {"220-a", "", "220 b"}, FtpReply{220, "a\n\nb"}},
      {"an end marker without a blank is text", {"220-a", "220x", "220 b"}, FtpReply{220, "a\n220x\nb"}},
      {"garbage", {"this is not an FTP reply"}, std::nullopt},
      {"empty first line", {""}, std::nullopt},
      {"two digits", {"22"}, std::nullopt},
      {"code below 100", {"099 x"}, std::nullopt},
      {"code above 599", {"600 x"}, std::nullopt},
      {"digit after the code", {"2201 x"}, std::nullopt},
      {"other separator", {"220:x"}, std::nullopt},
      {"letters in the code", {"2a0 x"}, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FtpReplyParser parser;
    for (std::size_t i = 0; i < test.lines.size(); ++i) {
      auto fed = parser.feed(test.lines[i]);
      // Every line before the last must be accepted without completing the reply. Only the last
      // decides the outcome.
      const bool last = i + 1 == test.lines.size();
      if (!last) {
        ASSERT_TRUE(fed.has_value()) << "line " << i << " refused";
        ASSERT_FALSE(fed->has_value()) << "reply complete at line " << i;
        continue;
      }
      if (test.expected) {
        ASSERT_TRUE(fed.has_value());
        ASSERT_TRUE(fed->has_value());
        EXPECT_EQ(**fed, *test.expected);
      } else {
        // An outer empty value means the parser refused the line.
        EXPECT_FALSE(fed.has_value());
      }
    }
  }
}

TEST(FtpReplyParser, RefusesAReplyAboveTheBound) {
  FtpReplyParser parser;
  ASSERT_TRUE(parser.feed("220-start").has_value());
  const std::string line(1000, 'x');
  // Starts at 11: the 9 bytes of "220-start" plus 2 for its line ending. Each 1000-byte line then
  // adds 1002.
  std::size_t fed_bytes = 11;
  for (;;) {
    auto fed = parser.feed(line);
    // Counted before the check, so at the break `fed_bytes` includes the line that was refused.
    fed_bytes += line.size() + 2;
    if (!fed) break;
    ASSERT_FALSE(fed->has_value());
    ASSERT_LE(fed_bytes, kMaxFtpReplyBytes) << "accepted past the bound";
  }
  // The refusal came only after the total passed `kMaxFtpReplyBytes`, never while it was within
  // it.
  EXPECT_GT(fed_bytes, kMaxFtpReplyBytes);
}

TEST(FtpReply, KindIsTheFirstDigit) {
  EXPECT_EQ((FtpReply{150, ""}).kind(), 1);
  EXPECT_EQ((FtpReply{226, ""}).kind(), 2);
  EXPECT_EQ((FtpReply{331, ""}).kind(), 3);
  EXPECT_EQ((FtpReply{421, ""}).kind(), 4);
  EXPECT_EQ((FtpReply{553, ""}).kind(), 5);
}

}  // namespace
}  // namespace zyr::core::protocols
