#pragma once
// Text helpers shared by every module: UTF-8 validity, lossy decoding, Unicode
// White_Space trimming and the quoted debug form used by error diagnostics.

#include <string>
#include <string_view>
#include <vector>

namespace zyr::text {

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

// The escapes of quote_debug without the quotes (a `"` stays as it is), for
// outside text placed in a log line: a control character cannot end the line
// or forge the next one.
std::string escape_debug(std::string_view text);

}  // namespace zyr::text
