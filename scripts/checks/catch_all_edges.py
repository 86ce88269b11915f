#!/usr/bin/env python3
"""Fails on a `catch (...)` in src/ outside the edges docs/ARCHITECTURE.md lists.

The list sits between the lines `<!-- catch-all edges: begin -->` and
`<!-- catch-all edges: end -->`, one "- `src/path/file.cpp`: reason" a line. A
catch-all written over several lines or with a comment inside counts as well,
reported at its `catch`; one inside a comment does not. An entry whose file no
longer holds a catch-all fails too, so the list stays true.
"""
import re
import sys

from _common import page_list, tree_root, verdict

ROOT = tree_root()
PAGE = ROOT / "docs" / "ARCHITECTURE.md"
BEGIN = "<!-- catch-all edges: begin -->"
END = "<!-- catch-all edges: end -->"
ENTRY = re.compile(r"^- `(src/[^`]+)`: \S")
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)")
# A string or character literal (kept, so that a // inside one stays code) or a
# comment (blanked).
LITERAL_OR_COMMENT = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)


def listed_edges():
    entries, failures, _ = page_list(PAGE, BEGIN, END, ENTRY, "- `src/path/file.cpp`: reason")
    return {found.group(1): number for found, number in entries}, failures


def without_comments(text):
    """`text` with each comment made spaces, its line breaks kept."""
    def blank(found):
        part = found.group(0)
        return part if part[0] in "\"'" else re.sub(r"[^\n]", " ", part)
    return LITERAL_OR_COMMENT.sub(blank, text)


def main():
    edges, failures = listed_edges()
    holders = set()
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(ROOT).as_posix()
        code = without_comments(path.read_text(errors="replace"))
        for found in CATCH_ALL.finditer(code):
            holders.add(relative)
            if relative not in edges:
                number = code.count("\n", 0, found.start()) + 1
                print(f"{relative}:{number}: catch (...) outside the edges listed in docs/ARCHITECTURE.md")
                failures += 1
    for relative, number in sorted(edges.items()):
        if relative not in holders:
            print(f"docs/ARCHITECTURE.md:{number}: {relative} is listed but holds no catch (...)")
            failures += 1
    return verdict("catch-all-edges", failures, "problem(s)",
                   f"catch (...) only in the {len(edges)} listed files")


if __name__ == "__main__":
    sys.exit(main())
