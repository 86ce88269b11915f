#include "util/text.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

namespace zyr::text {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The controls (Cc): C0, DEL and C1.
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Characters that the debug form escapes because they are invisible or move
// the cursor: the controls (Cc), the soft hyphen, the line and paragraph
// separators, the common format characters and the BMP's last noncharacters.
// Combining marks and unassigned code points are shown as they are.
bool is_non_printable(char32_t cp) {
  return is_control(cp) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t value = 0;
  // The range allowed for the second byte is what excludes overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {kReplacement, 1, false};  // 80-C1 and F5-FF never start a sequence
  }

  for (std::size_t i = 1; i < length; ++i) {
    const std::size_t at = pos + i;
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (at >= bytes.size() || byte(at) < low || byte(at) > high) return {kReplacement, i, false};
    value = (value << 6) | (byte(at) & 0x3F);
  }
  return {value, length, true};
}

std::u32string decode_code_points(std::string_view bytes) {
  std::u32string points;
  points.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, pos);
    points.push_back(c.code_point);
    pos += c.length;
  }
  return points;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<std::uint32_t>(code_point);
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char d = decode_utf8_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char d = decode_utf8_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: the result runs from the first to the end of the last
  // character that is not White_Space. An ill-formed subpart, outside the
  // contract, counts as not White_Space so that nothing is lost silently.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char d = decode_utf8_at(text, pos);
    if (!d.valid || !is_white_space(d.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_begin = text.size();  // text.size(): not inside a word
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char d = decode_utf8_at(text, pos);
    const bool blank = d.valid && is_white_space(d.code_point);
    if (blank && word_begin != text.size()) {
      words.push_back(text.substr(word_begin, pos - word_begin));
      word_begin = text.size();
    } else if (!blank && word_begin == text.size()) {
      word_begin = pos;
    }
    pos += d.length;
  }
  if (word_begin != text.size()) words.push_back(text.substr(word_begin));
  return words;
}

namespace {

// The escape of one character that the debug form does not show as it is.
void append_character_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\0':
      out += "\\0";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    default:
      // fmt::format, not format_to: fmt 9 compiles its whole formatting engine
      // into each file that calls format_to.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  }
}

// The escapes of the debug form, quotes and backslashes included.
void append_debug_escaped(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char d = decode_utf8_at(text, pos);
    const char32_t cp = d.code_point;  // U+FFFD for an ill-formed subpart
    if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (is_non_printable(cp)) {
      append_character_escape(out, cp);
    } else if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += d.length;
  }
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_debug_escaped(out, text);
  out += '"';
  return out;
}

void append_control_escaped(std::string& out, std::string_view text) {
  // Runs of characters kept as they are are copied whole: most log text is
  // printable ASCII and takes the first test alone.
  std::size_t kept_from = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      ++pos;
      continue;
    }
    if (byte == '\\') {
      out.append(text.substr(kept_from, pos - kept_from));
      out += "\\\\";
      kept_from = ++pos;
      continue;
    }
    const Utf8Char d = decode_utf8_at(text, pos);
    // The line and paragraph separators are line breaks to Unicode (and to
    // the tools that split on them).
    const bool escaped = is_control(d.code_point) || d.code_point == 0x2028 || d.code_point == 0x2029;
    if (d.valid && !escaped) {
      pos += d.length;
      continue;
    }
    out.append(text.substr(kept_from, pos - kept_from));
    if (d.valid) {
      append_character_escape(out, d.code_point);
    } else {
      for (const char bad : text.substr(pos, d.length))
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bad));
    }
    pos += d.length;
    kept_from = pos;
  }
  out.append(text.substr(kept_from));
}

}  // namespace zyr::text
