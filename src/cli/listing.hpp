#pragma once
// The fixed-width tables of the listings (jobs, transfers, dead letters) and
// the one filter through which every text shown in them passes.
//
// A table line is each cell left-aligned and padded with spaces on the right
// to its column's width, the cells separated by one space, the last cell padded
// too, then a line feed. Widths count characters (Unicode scalar values), not
// bytes; a longer cell is printed whole and shifts the rest of its line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zyr::cli {

struct Column {
  std::string_view title;
  std::size_t width = 0;  // in characters
};

// One table line of `cells` laid out in `columns` (as many cells as columns).
std::string table_line(std::span<const Column> columns, std::span<const std::string> cells);

// The header line of the column titles, then a line of as many hyphens as the
// widths add up to (the separators not counted).
std::string table_header(std::span<const Column> columns);

// `text` whole when it has at most `max_bytes` bytes; otherwise its first
// `max_bytes` - 3 bytes, shortened further to the preceding character boundary
// so no character is split, followed by "...". `text` must be valid UTF-8.
std::string cut_cell(std::string_view text, std::size_t max_bytes);

// One cell appended to a table line that is being built: cut_cell of
// text_for_terminal(text) to `max_bytes` (no cut when absent), padded as
// table_line pads. Allocates nothing for text that is printable as it stands.
void append_cell(std::string& line, std::string_view text, std::size_t width,
                 std::optional<std::size_t> max_bytes = std::nullopt);

// Appends text_for_terminal(text); allocates nothing beyond `out`'s growth for
// text that is printable as it stands.
void append_for_terminal(std::string& out, std::string_view text);

// The text made safe to print: invalid UTF-8 sequences become U+FFFD, and so
// does every control character (C0 including tab and line feed, DEL, C1), so
// that text from the dashboard or the store cannot move the cursor, recolour
// the terminal or forge lines of its own.
std::string text_for_terminal(std::string_view text);

// True when `text` holds one of the control characters that text_for_terminal
// replaces (an ill-formed UTF-8 subpart is none of them).
bool contains_control_character(std::string_view text);

}  // namespace zyr::cli
