#!/usr/bin/env python3
"""Fails on a heavy library's header included outside the places
docs/ARCHITECTURE.md gives it.

The page lists them between the lines `<!-- library headers: begin -->` and
`<!-- library headers: end -->`, one library a line:
"- `header prefix` (Library): `src/place`, `src/place`, ...". A place ending in
`/` is a folder and everything below it, one ending in `*` every path that
starts with what comes before, any other a file. Every `#include <...>` or
`#include "..."` in src/ whose header starts with a listed prefix must be in one
of its places; a header of a Boost library that includes Asio's headers itself
(BRINGS_ASIO) must be in one of Asio's places as well. A place where none of
its library's headers is included any more fails too, so the list stays true,
and so does a list without Asio, Beast, Boost.URL, libssh2 or SQLite.
"""
import re
import sys

from _common import page_list, tree_root, verdict

ROOT = tree_root()
PAGE = ROOT / "docs" / "ARCHITECTURE.md"
BEGIN = "<!-- library headers: begin -->"
END = "<!-- library headers: end -->"
ENTRY = re.compile(r"^- `([^`]+)` \(([^)]+)\): (`src/[^`]+`(?:, `src/[^`]+`)*)$")
PLACE = re.compile(r"`(src/[^`]+)`")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
# The libraries whose places the page must give: taking an entry out does not
# free its headers.
REQUIRED = ("boost/asio", "boost/beast", "boost/url", "libssh2", "sqlite3")
ASIO = "boost/asio"
# The Boost libraries whose headers include Asio's (in Boost 1.81, Debian 12's):
# one of their headers brings Asio wherever it is included.
BRINGS_ASIO = ("boost/beast", "boost/process")


def listed_libraries():
    entries, failures, first = page_list(PAGE, BEGIN, END, ENTRY, "- `prefix` (Library): `src/place`, ...")
    libraries = [(found.group(1), found.group(2), PLACE.findall(found.group(3)), number)
                 for found, number in entries]
    for prefix in REQUIRED:
        if prefix not in (entry[0] for entry in libraries):
            print(f"docs/ARCHITECTURE.md:{first}: the list gives no places for `{prefix}`")
            failures += 1
    return libraries, failures


def covers(place, relative):
    if place.endswith("/"):
        return relative.startswith(place)
    if place.endswith("*"):
        return relative.startswith(place[:-1])
    return relative == place


def brings_asio(header):
    return any(header == f"{library}.hpp" or header.startswith(f"{library}/") for library in BRINGS_ASIO)


def main():
    libraries, failures = listed_libraries()
    used = set()  # (prefix, place) pairs that hold an include
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        relative = path.relative_to(ROOT).as_posix()
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            found = INCLUDE.match(line)
            if not found:
                continue
            header = found.group(1) or found.group(2)
            # The header's own library gives it places, and so does Asio to one that brings it.
            for library_of in (header, ASIO) if brings_asio(header) else (header,):
                # A narrower entry (one header for one file) adds places to a wider one.
                entries = [entry for entry in libraries if library_of.startswith(entry[0])]
                allowed = [(prefix, place) for prefix, _, places, _ in entries for place in places
                           if covers(place, relative)]
                used.update(allowed)
                if entries and not allowed:
                    library = entries[0][1]
                    what = f"{library} header <{header}>" if library_of == header else \
                        f"<{header}>, which brings {library},"
                    print(f"{relative}:{number}: {what} outside the places "
                          f"docs/ARCHITECTURE.md gives {library}")
                    failures += 1
                    break
    for prefix, library, places, number in libraries:
        for place in places:
            if (prefix, place) not in used:
                print(f"docs/ARCHITECTURE.md:{number}: {place} is listed for {library} "
                      "but includes none of it")
                failures += 1
    return verdict("library-headers", failures, "problem(s)",
                   f"the headers of {len(libraries)} libraries stay where the page puts them")


if __name__ == "__main__":
    sys.exit(main())
