/*
 * Tests the UTF-8 and text helpers: validity, lossy decoding, decoding one character at a
 * position, hex digits, trimming and splitting at Unicode white space, and debug quoting. Each
 * decoding case is run three ways that must agree: is_valid_utf8, decode_utf8_lossy, and
 * decode_code_points followed by append_utf8 for each code point, so both decoders must replace
 * ill-formed input in the same places with the same number of replacements.
 */
#include "util/text.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::text {
namespace {

using namespace std::string_literals;

// The UTF-8 form of U+FFFD, which the lossy decoders put in place of each ill-formed subpart.
const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  // Expected output of the lossy decoding, which equals bytes when valid is true.
  std::string lossy;  // what decode_utf8_lossy gives
};

TEST(Utf8, ValidityAndLossyDecodingFollowMaximalSubparts) {
  // One replacement stands for each maximal subpart, the longest run that could still begin a
  // well-formed sequence: F1 80 80 is one replacement because it could still start a four-byte
  // character, while F0 80 80 is three because 80 cannot follow F0; overlong and surrogate forms
  // give one per byte. A byte that breaks a sequence starts the next one, so a truncated four-byte
  // run followed by a valid two-byte character yields one replacement and then that character
  // intact.
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, ""},
      {"ascii with NUL", "a\0b"s, true, "a\0b"s},
      {"two-byte", "\xC3\xA9", true, "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"U+D7FF below the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"U+E000 above the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"overlong two-byte C0", "\xC0\xAF", false, kFffd + kFffd},
      {"overlong two-byte C1", "\xC1\xBF", false, kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false, kFffd + kFffd + kFffd + kFffd},
      {"surrogate U+D800", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false, kFffd + kFffd + kFffd},
      {"above U+10FFFF via F4 90", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"lead byte F5", "\xF5\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"lead byte FF", "\xFF", false, kFffd},
      {"lone continuation", "a\x80z", false, "a" + kFffd + "z"},
      {"F0 80 80: no valid prefix", "\xF0\x80\x80", false, kFffd + kFffd + kFffd},
      {"F1 80 80: truncated valid prefix", "\xF1\x80\x80", false, kFffd},
      {"E0 80: no valid prefix", "\xE0\x80", false, kFffd + kFffd},
      {"truncated two-byte at end", "ab\xC3", false, "ab" + kFffd},
      {"truncated three-byte before ASCII", "\xE2\x82z", false, kFffd + "z"},
      {"truncated four-byte then valid", "\xF0\x9F\x98\xC3\xA9", false, kFffd + "\xC3\xA9"},
      {"Table 3-8 example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
    // The code points, each ill-formed subpart as U+FFFD, encode back to the
    // lossy form.
    std::string encoded;
    for (const char32_t code_point : decode_code_points(c.bytes)) append_utf8(encoded, code_point);
    EXPECT_EQ(encoded, c.lossy);
  }
}

TEST(Utf8, DecodesOneCharacterAtAPlace) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pos;
    Utf8Char decoded;
  };
  // length is how far the caller should step: a valid character's full length, a truncated valid
  // prefix's length with valid false, as 3 before z in the truncated case, or 1 when no valid
  // prefix starts there, matching one replacement per maximal subpart.
  const std::vector<Case> cases = {
      {"ASCII", "ab", 1, {U'b', 1, true}},
      {"two-byte", "x\xC3\xA9", 1, {U'\u00E9', 2, true}},
      {"four-byte", "\xF0\x9F\x98\x80", 0, {U'\U0001F600', 4, true}},
      {"truncated prefix", "\xF0\x9F\x98z", 0, {U'\uFFFD', 3, false}},
      {"no valid prefix", "\xE0\x80", 0, {U'\uFFFD', 1, false}},
      {"lone continuation", "\x80", 0, {U'\uFFFD', 1, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char decoded = decode_utf8_at(c.bytes, c.pos);
    EXPECT_EQ(decoded.code_point, c.decoded.code_point);
    EXPECT_EQ(decoded.length, c.decoded.length);
    EXPECT_EQ(decoded.valid, c.decoded.valid);
  }
}

TEST(HexDigitValue, ReadsDigitsInEitherCaseAndNothingElse) {
  // Besides every range end, the characters just outside each ASCII range are tried, slash before
  // 0, colon after 9, at sign before A and backtick before a, together with g and G after f and F,
  // so each must give -1.
  const std::vector<std::pair<char, int>> cases = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                                   {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                                   {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const auto& [c, value] : cases) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_EQ(hex_digit_value(c), value);
  }
}

struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  // White space here is the Unicode White_Space set read from UTF-8, not just ASCII: the cases
  // cover ASCII controls, multibyte spaces and both ends of the en quad to hair space range, while
  // zero width space, the byte-order mark and U+180E look blank but must be kept.
  const std::vector<TrimCase> cases = {
      {"nothing to trim", "abc", "abc"},
      {"empty", "", ""},
      {"space and tab", " \tabc\t ", "abc"},
      {"line feed to carriage return", "\n\v\f\rabc\r\f\v\n", "abc"},
      {"inner white space kept", "  a b\tc  ", "a b\tc"},
      {"U+0085 next line", "\xC2\x85x\xC2\x85", "x"},
      {"U+00A0 no-break space", "\xC2\xA0x\xC2\xA0", "x"},
      {"U+1680 ogham space mark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
      {"U+2000 en quad", "\xE2\x80\x80x", "x"},
      {"U+200A hair space", "x\xE2\x80\x8A", "x"},
      {"U+2028 line separator", "\xE2\x80\xA8x", "x"},
      {"U+2029 paragraph separator", "x\xE2\x80\xA9", "x"},
      {"U+202F narrow no-break space", "\xE2\x80\xAFx", "x"},
      {"U+205F medium mathematical space", "x\xE2\x81\x9F", "x"},
      {"U+3000 ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"U+200B zero width space is kept", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"U+FEFF byte-order mark is kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"U+180E is no longer White_Space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"all blank", " \t\xC2\xA0\xE3\x80\x80\n", ""},
      {"non-ASCII kept", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(TrimWhiteSpace, ReturnsAViewIntoTheInput) {
  const std::string text = "  key  ";
  const std::string_view trimmed = trim_white_space(text);
  // The result is a string_view into text, two bytes in and three long, so it stays valid only
  // while text does.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 3u);
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string_view> words;
};

TEST(SplitWhiteSpace, SplitsAtRunsOfWhiteSpaceAndDropsTheEnds) {
  // Words are views into text, split at runs of the same white space trim removes; an ill-formed
  // byte is not white space, so it stays in its word, neither splitting it nor being replaced.
  const std::vector<SplitCase> cases = {
      {"empty", "", {}},
      {"blank only", " \t\xC2\xA0\n", {}},
      {"one word", "abc", {"abc"}},
      {"runs of spaces", "a  b\t\tc", {"a", "b", "c"}},
      {"leading and trailing", "  a b  ", {"a", "b"}},
      {"non-ASCII white space", "a\u3000b\u2000c", {"a", "b", "c"}},
      {"zero width space is no separator", "a\u200Bb", {"a\u200Bb"}},
      {"ill-formed byte stays in its word", "a\xFF b", {"a\xFF", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_white_space(c.text), c.words);
  }
}

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

TEST(QuoteDebug, EscapesQuotesBackslashesAndInvisibleCharacters) {
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "Transfer not found", R"("Transfer not found")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"single quote kept", "it's", R"("it's")"},
      {"backslash", R"(C:\dir)", R"("C:\\dir")"},
      {"NUL", "a\0b"s, R"("a\0b")"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"other C0 control", "\x01\x1b[0m", R"("\u{1}\u{1b}[0m")"},
      {"DEL", "\x7f", R"("\u{7f}")"},
      {"C1 control U+009B", "\xC2\x9B", R"("\u{9b}")"},
      {"soft hyphen", "\xC2\xAD", R"("\u{ad}")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u{200b}")"},
      {"right-to-left override", "\xE2\x80\xAE", R"("\u{202e}")"},
      {"line separator", "\xE2\x80\xA8", R"("\u{2028}")"},
      {"byte-order mark", "\xEF\xBB\xBF", R"("\u{feff}")"},
      {"noncharacter U+FFFF", "\xEF\xBF\xBF", R"("\u{ffff}")"},
      {"non-ASCII letters kept", "\xC3\xA9t\xC3\xA9 \xD0\x96", "\"\xC3\xA9t\xC3\xA9 \xD0\x96\""},
      {"emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"combining mark kept", "e\xCC\x81", "\"e\xCC\x81\""},
      {"no-break space kept", "\xC2\xA0", "\"\xC2\xA0\""},
      {"invalid UTF-8 decoded lossily", "a\xFF\xE0\x80z", "\"a" + kFffd + kFffd + kFffd + "z\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_debug(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace zyr::text
