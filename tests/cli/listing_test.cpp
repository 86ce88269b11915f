// The table layout, the cut of long cells, the terminal filter, the PID text
// and the UUID check of the listing and stop commands.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands/transfer_rows.hpp"
#include "cli/listing.hpp"
#include "cli/pid.hpp"
#include "json/reader.hpp"

namespace zyr::cli {
namespace {

// table_line pads each cell to its column width counted in characters, not bytes, joins cells with
// one space and ends with a newline; the last cell is padded too, so lines keep trailing spaces.
TEST(Listing, TableLinePadsByCharactersAndKeepsLongCellsWhole) {
  // With widths 4 and 3 a line of short cells is 4 + 1 + 3 = 8 characters before the newline: "x"
  // becomes "x   ", then the separator, then "y  ".
  const std::array<Column, 2> columns = {{{"A", 4}, {"B", 3}}};
  struct Case {
    std::string name;
    std::vector<std::string> cells;
    std::string line;
  };
  // A cell wider than its column is written whole and pushes the following cells right, as
  // "abcdef" does to "g"; no cutting happens here, that is cut_cell's job.
  const std::vector<Case> cases = {
      {"short cells padded, the last too", {"x", "y"}, "x    y  \n"},
      {"exact width", {"abcd", "efg"}, "abcd efg\n"},
      {"longer cell whole, shifting the rest", {"abcdef", "g"}, "abcdef g  \n"},
      {"multi-byte characters count once", {"äöü", "→"}, "äöü  →  \n"},
      {"empty cells are all padding", {"", ""}, "        \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table_line(columns, c.cells), c.line);
  }
  // The hourglass is one code point and is padded as one character: "⏳ queued" is 8 characters, so
  // 4 spaces reach width 12, whatever width a terminal draws it with.
  const std::array<Column, 1> status = {{{"Status", 12}}};
  const std::array<std::string, 1> queued = {"⏳ queued"};
  EXPECT_EQ(table_line(status, queued), "⏳ queued    \n");
}

// table_header writes the titles as one padded line, then a rule of hyphens.
TEST(Listing, HeaderHasTitlesThenHyphensOfTheSummedWidths) {
  const std::array<Column, 4> columns = {
      {{"Status", 12}, {"Protocol", 20}, {"Source", 30}, {"Destination", 30}}};
  // Widths 12 + 20 + 30 + 30 give 92 hyphens, three fewer than the 95-character title line,
  // because the separating spaces are not counted; "Destination" (11 characters) gets 19 spaces to
  // reach 30.
  const std::string header = table_header(columns);
  EXPECT_EQ(header,
            std::string("Status       Protocol             Source                         Destination") +
                std::string(19, ' ') + "\n" + std::string(92, '-') + "\n");
}

// cut_cell leaves text of at most max_bytes bytes untouched; longer text keeps at most max_bytes -
// 3 bytes, moved back to the start of any UTF-8 character the cut would split, and gains "...".
TEST(Listing, CutCellCountsBytesAndNeverSplitsACharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_bytes;
    std::string cell;
  };
  const std::string thirty(30, 'a');
  // Worked cuts: 31 bytes with a limit of 30 keep 27; "0 0 12 * * * " is 13 bytes, so its first 9,
  // "0 0 12 * ", stay; after 26 'a' the 27-byte cut lands inside the first two-byte "é" and falls
  // back to 26, while after 25 'a' it ends right behind it and keeps it.
  const std::vector<Case> cases = {
      {"30 bytes whole", thirty, 30, thirty},
      {"31 bytes: 27 and dots", thirty + "b", 30, std::string(27, 'a') + "..."},
      {"schedule of 12 whole", "0 0 12 * * *", 12, "0 0 12 * * *"},
      {"schedule of 13 cut to 9", "0 0 12 * * * ", 12, "0 0 12 * ..."},
      {"cut inside a 2-byte character moves back", std::string(26, 'a') + "éé" + "zz", 30,
       std::string(26, 'a') + "..."},
      {"cut on a boundary keeps the character", std::string(25, 'a') + "éé" + "zz", 30,
       std::string(25, 'a') + "é" + "..."},
      {"30 bytes of multi-byte text whole", "ééééééééééééééé", 30, "ééééééééééééééé"},
      {"empty", "", 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_cell(c.text, c.max_bytes), c.cell);
  }
}

// text_for_terminal replaces each C0 control (escape, line feed, tab), DEL, each C1 control and
// each byte that is not valid UTF-8 with U+FFFD, the three bytes EF BF BD; printable text,
// multi-byte included, passes through.
TEST(Listing, TerminalFilterReplacesControlsAndBadBytes) {
  struct Case {
    std::string name;
    std::string text;
    std::string safe;
  };
  // Only the control byte itself is replaced, so the printable rest of an escape sequence, "[31m",
  // stays in the output but no longer starts a sequence.
  const std::vector<Case> cases = {
      {"plain text unchanged", "/data/file ä → ✓", "/data/file ä → ✓"},
      {"escape sequence", "a\x1b[31mred", "a\xEF\xBF\xBD[31mred"},
      {"line feed and tab", "a\nb\tc",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
      {"DEL and a C1 control",
       "a\x7f"
       "b\xC2\x9B",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"invalid UTF-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_for_terminal(c.text), c.safe);
  }
}

// The in-place forms must give exactly what the filter, the cut and the
// padding give one after the other, bad bytes and cut points included.
TEST(Listing, AppendedCellsEqualTheFilteredCutPaddedCell) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Cases sit around the 12- and 30-byte cuts and the 20-character width; a tab turns 12 bytes
  // into 14, and broken UTF-8 near the cut shows that filtering comes before cutting.
  const std::vector<Case> cases = {
      {"plain, shorter than the width", "0 2 * * *"},
      {"exactly the cut length", "0 0 12 * * *"},
      {"one byte over the cut length", "0 0 12 * * * "},
      {"a tab that the filter widens to three bytes", "0 0\t12 * * *"},
      {"an escape near the end", "0 0 12 *\x1b[31m"},
      {"a lone continuation byte",
       "abc\x80"
       "def"},
      {"a truncated sequence at the end", "abcdefghij\xE2\x82"},
      {"a character across the cut point", "abcdefgh\xE2\x82\xACxyz"},
      {"multi-byte text wider than the column", "données/été/rapport-2026.pdf"},
      {"empty", ""},
      {"far longer than the column", std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Example: "0 0\t12 * * *" filters to "0 0", U+FFFD, "12 * * *" (14 bytes); with max_bytes 12
    // the first 9 bytes, "0 0", U+FFFD and "12 ", stay and "..." follows.
    for (const std::size_t max_bytes : {std::size_t{12}, std::size_t{30}}) {
      const std::array<Column, 1> column = {{{"", 20}}};
      const std::array<std::string, 1> cell = {cut_cell(text_for_terminal(c.text), max_bytes)};
      std::string line = "> ";
      // append_cell adds to the end of an existing string and writes no newline, so the "> "
      // prefix must survive and the reference line is compared without its last character.
      append_cell(line, c.text, 20, max_bytes);
      EXPECT_EQ(line, "> " + table_line(column, cell).substr(0, table_line(column, cell).size() - 1));
    }
    std::string whole;
    // Without a byte limit append_cell only filters and pads, so even the 200-character case is
    // written whole.
    append_cell(whole, c.text, 20);
    const std::array<Column, 1> column = {{{"", 20}}};
    const std::array<std::string, 1> cell = {text_for_terminal(c.text)};
    EXPECT_EQ(whole + "\n", table_line(column, cell));
    std::string detail = "Next run: ";
    // append_for_terminal filters and appends with no padding or cut, for text that follows a
    // fixed label.
    append_for_terminal(detail, c.text);
    EXPECT_EQ(detail, "Next run: " + text_for_terminal(c.text));
  }
}

// parse_pid_text trims surrounding whitespace, accepts one leading "+" and reads a decimal 32-bit
// unsigned id; on failure it returns the reason as text.
TEST(PidText, ParsesDecimalIdsAndNamesTheReason) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
    std::string reason;
  };
  // 4294967295 is the largest id accepted and 4294967296 overflows; whitespace-only input counts
  // as empty, while a lone "+" or a leading "-" is a bad digit.
  const std::vector<Case> cases = {
      {"4242\n", 4242, ""},
      {"  4242  ", 4242, ""},
      {"+4242", 4242, ""},
      {"4294967295", 4294967295u, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" \n", std::nullopt, "cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_pid_text(c.text);
    if (c.pid) {
      // Streaming parsed.error() puts the parser's reason into the failure message.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.pid);
    } else {
      // An unexpected success ends the test here, so error() is never read from a result that
      // holds a value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.reason);
    }
  }
}

// row parses a JSON literal into a TransferSummary; a parse failure is recorded by EXPECT_TRUE,
// and the test goes on with a default summary instead of dereferencing an empty result.
TransferSummary row(const std::string& json_text) {
  auto value = json::parse(json_text);
  EXPECT_TRUE(value.has_value());
  return value ? *value : TransferSummary();
}

// merge_by_id keys rows by their text "id"; a dashboard row replaces the local row with the same
// key, and rows whose id is missing or not text share one empty key.
TEST(TransferRows, MergeLetsTheDashboardRowReplaceTheLocalOne) {
  std::vector<TransferSummary> local = {row(R"({"id":"a","source":"local-a"})"), row(R"({"id":"b"})")};
  std::vector<TransferSummary> remote = {row(R"({"id":"a","source":"remote-a"})"), row(R"({"source":"x"})"),
                                         row(R"({"id":5,"source":"y"})")};
  const auto merged = merge_by_id(std::move(local), std::move(remote));
  // Keys "a", "b" and the empty key: remote "a" replaces local "a", and the id-less row and the
  // numeric-id row collide.
  ASSERT_EQ(merged.size(), 3u) << "rows without a text id share the empty key";
  EXPECT_EQ(summary_text(merged[0], "source"), "remote-a");
  // The empty-key row ends up third and carries "y", so of two colliding rows the later one wins.
  EXPECT_EQ(summary_text(merged[2], "source"), "y");
}

// sort_by_created_at_desc orders rows by their text "createdAt", newest first; a missing
// createdAt, or a non-text one like row 4's number 7, sorts after all timed rows.
TEST(TransferRows, SortPutsNewestFirstAndRowsWithoutATimeLast) {
  std::vector<TransferSummary> rows = {
      row(R"({"id":"1","createdAt":"2026-01-01T00:00:00+00:00"})"), row(R"({"id":"2"})"),
      row(R"({"id":"3","createdAt":"2026-03-01T00:00:00+00:00"})"), row(R"({"id":"4","createdAt":7})"),
      row(R"({"id":"5","createdAt":"2026-02-01T00:00:00+00:00"})")};
  sort_by_created_at_desc(rows);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(summary_text(r, "id").value_or("?"));
  // "2" before "4" expects the two untimed rows to keep their input order.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "5", "1", "2", "4"}));
}

// The cell and detail readers take a key only when its JSON type fits; a key of another type reads
// as missing.
TEST(TransferRows, CellsAndDetailsReadKeysByType) {
  const auto summary = row(R"({"status":"queued","bytesTransferred":0,"createdAt":"t","errorMessage":""})");
  EXPECT_EQ(status_cell(summary), "⏳ queued");
  // A missing key shows as "unknown" in a text cell.
  EXPECT_EQ(text_cell(summary, "source"), "unknown");
  // Detail lines are indented 12 spaces; bytesTransferred 0 still prints, and an empty
  // errorMessage still gives an "Error: " line.
  EXPECT_EQ(detail_lines(summary),
            "            Transferred: 0 bytes\n            Created: t\n            Error: \n");
  const auto odd = row(R"({"status":5,"bytesTransferred":"12","createdAt":null,"errorMessage":"a\u001bb"})");
  // A non-text status reads "? unknown"; the text "12" for bytesTransferred and a null createdAt
  // drop their lines, and the escape in errorMessage is filtered like any terminal text.
  EXPECT_EQ(status_cell(odd), "? unknown");
  EXPECT_EQ(detail_lines(odd),
            "            Error: a\xEF\xBF\xBD"
            "b\n");
  // A text status without its own icon keeps its name behind "?".
  EXPECT_EQ(status_cell(row(R"({"status":"dead_letter"})")), "? dead_letter");
}

}  // namespace
}  // namespace zyr::cli
