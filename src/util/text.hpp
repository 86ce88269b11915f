#pragma once
// Text helpers shared by every module: UTF-8 decoding and encoding, validity,
// lossy decoding, hexadecimal digits, Unicode White_Space trimming and the
// quoted debug form used by error diagnostics.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::text {

// One step of the UTF-8 decoder: the character that starts at `bytes[pos]`
// (`pos` < bytes.size()). Well-formed: its scalar value and length, `valid`
// true. Ill-formed: U+FFFD, `valid` false and the length of the maximal subpart
// (Unicode chapter 3, Table 3-7 and "U+FFFD Substitution of Maximal Subparts"):
// the longest prefix of a well-formed sequence found there, or the single
// offending byte when there is none.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8_at(std::string_view bytes, std::size_t pos);

// The code points of `bytes`, each maximal ill-formed subpart read as U+FFFD.
std::u32string decode_code_points(std::string_view bytes);

// Appends the UTF-8 form of `code_point`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The value of a hexadecimal digit in either case, -1 for any other character.
int hex_digit_value(char c);

// True when `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart (Unicode
// chapter 3, "U+FFFD substitution of maximal subparts") with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without its leading and trailing Unicode White_Space characters.
// `text` must be valid UTF-8; the result is a view into it.
std::string_view trim_white_space(std::string_view text);

// The words of `text`: the runs of characters between runs of Unicode
// White_Space, as views into `text`; leading and trailing White_Space makes no
// word, so a blank text has none. An ill-formed UTF-8 subpart counts as part of
// a word.
std::vector<std::string_view> split_white_space(std::string_view text);

// The quoted debug form of a text: enclosed in double quotes; `"` and `\` get a
// backslash; NUL, tab, line feed and carriage return become \0 \t \n \r; any
// other control or non-printable character becomes \u{hex} (lower-case, no
// leading zeros). Invalid UTF-8 is decoded lossily first.
std::string quote_debug(std::string_view text);

// Appends `text` to `out` with its control characters escaped, for a log
// line: the C0 controls, DEL, the C1 controls (U+0080-U+009F) and the line and
// paragraph separators (U+2028, U+2029) become the escapes of quote_debug
// (\0 \t \n \r, else \u{hex}); each byte of an ill-formed UTF-8 subpart
// becomes \x and two lower-case hex digits (so a stray 0x9B cannot act as an
// 8-bit CSI either). A backslash becomes \\, so that every backslash written
// starts an escape: a line break (\n) and a backslash followed by n (\\n) read
// apart. Everything else is kept as it is, quotes included. What is appended
// is valid UTF-8 without a control character: it cannot end a line, forge the
// next one or drive a terminal.
void append_control_escaped(std::string& out, std::string_view text);

}  // namespace zyr::text
