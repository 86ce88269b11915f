/*
 * Lays out the fixed-width listing tables and filters every shown text for the terminal. Width is
 * measured by counting bytes that are not UTF-8 continuation bytes, and cells are only ever
 * padded, never shortened to fit. append_cell and append_for_terminal first test printable_as_is
 * and only then build a replaced copy with text_for_terminal, which decodes lossily before
 * swapping each control character for U+FFFD; cutting works on that filtered text.
 */
#include "cli/listing.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"

namespace zyr::cli {
namespace {

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Counts lead bytes only, so "é" (two bytes) is one character; for valid UTF-8 this is the number
// of scalar values.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += is_continuation(byte) ? 0 : 1;
  return count;
}

// Pads what was appended to `line` from `start` on to `width` characters.
void pad_from(std::string& line, std::size_t start, std::size_t width) {
  const std::size_t chars = char_count(std::string_view(line).substr(start));
  if (chars < width) line.append(width - chars, ' ');
}

void append_padded(std::string& line, std::string_view cell, std::size_t width) {
  const std::size_t start = line.size();
  line += cell;
  pad_from(line, start, width);
}

bool is_control(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes of `text` that cut_cell keeps before its "...", when it cuts.
std::size_t cut_length(std::string_view text, std::size_t max_bytes) {
  // Example: "aé" then "xyz" (6 bytes) cut to 5 gives keep 2, where the byte is the second half of
  // "é", so keep backs off to 1 and the cell is "a...". Below 3 bytes only "..." is left.
  std::size_t keep = max_bytes >= 3 ? max_bytes - 3 : 0;
  while (keep > 0 && is_continuation(text[keep])) --keep;
  return keep;
}

// True when text_for_terminal would give `text` back unchanged. Most texts
// are printable ASCII, which one look at each byte settles.
bool printable_as_is(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char byte) {
    return static_cast<unsigned char>(byte) >= 0x20 && static_cast<unsigned char>(byte) < 0x7F;
  });
  return ascii || (text::is_valid_utf8(text) && !contains_control_character(text));
}

}  // namespace

std::string table_line(std::span<const Column> columns, std::span<const std::string> cells) {
  std::string line;
  for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
    if (i > 0) line += ' ';
    append_padded(line, cells[i], columns[i].width);
  }
  line += '\n';
  return line;
}

std::string table_header(std::span<const Column> columns) {
  std::string line;
  std::size_t total = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += ' ';
    append_padded(line, columns[i].title, columns[i].width);
    total += columns[i].width;
  }
  line += '\n';
  // The rule counts column widths only, e.g. widths 4 and 6 give 10 hyphens under an 11-character
  // header.
  line.append(total, '-');
  line += '\n';
  return line;
}

std::string cut_cell(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string cell(text.substr(0, cut_length(text, max_bytes)));
  cell += "...";
  return cell;
}

void append_cell(std::string& line, std::string_view text, std::size_t width,
                 std::optional<std::size_t> max_bytes) {
  std::string replaced;
  // From here on `text` may view `replaced`, which must therefore outlive every use of `text`.
  if (!printable_as_is(text)) {
    replaced = text_for_terminal(text);
    text = replaced;
  }
  const std::size_t start = line.size();
  // The cut is measured on the filtered bytes, so each U+FFFD counts three bytes toward max_bytes;
  // the "..." comes after start, so padding counts it as three characters.
  if (max_bytes && text.size() > *max_bytes) {
    line += text.substr(0, cut_length(text, *max_bytes));
    line += "...";
  } else {
    line += text;
  }
  pad_from(line, start, width);
}

void append_for_terminal(std::string& out, std::string_view text) {
  if (printable_as_is(text)) {
    out += text;
  } else {
    out += text_for_terminal(text);
  }
}

std::string text_for_terminal(std::string_view text) {
  const std::string decoded = text::decode_utf8_lossy(text);
  std::string safe;
  // Only a first guess: a one-byte control character grows to three bytes of U+FFFD.
  safe.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size();) {
    const text::Utf8Char c = text::decode_utf8_at(decoded, i);
    if (is_control(c.code_point)) {
      safe += kReplacement;
    } else {
      safe.append(decoded, i, c.length);
    }
    i += c.length;
  }
  return safe;
}

bool contains_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::decode_utf8_at(text, i);
    if (is_control(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

}  // namespace zyr::cli
