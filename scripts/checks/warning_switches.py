#!/usr/bin/env python3
"""Fails on a warning switched off without its reason beside it.

Switched off: -Wno-NAME or -Wno-error=NAME and -w in a CMake file; in a source
file `#pragma GCC diagnostic ignored "-WNAME"`, `#pragma GCC diagnostic warning
"-WNAME"` (warnings are errors here, so this takes the error back, as
-Wno-error=NAME does) and `#pragma GCC system_header` (the file reports no
warning at all, as under -w), each also as clang's or in the _Pragma form. The
reason is the comment block directly above the line (comment lines only, no
other line between) or the line's own trailing comment, and it names the
warning as the switch does: -WNAME (or -Wno-NAME), and -w for -w and for a
system header.
"""
import re
import sys

from _common import comment_above, names_all_warnings_off, names_warning, tree_root, verdict

ROOT = tree_root()
SWITCH = re.compile(r"(?<![\w+=-])-Wno-(?:error=)?([A-Za-z0-9_+-]+(?:=[A-Za-z0-9_+-]+)?)")
ALL_OFF = re.compile(r"(?<![\w+=-])-w(?![\w+=-])")
PRAGMA_START = r'(?:#\s*pragma\s+|_Pragma\s*\(\s*")(?:GCC|clang)\s+'
PRAGMA = re.compile(PRAGMA_START + r'diagnostic\s+(ignored|warning)\s+\\?"-W([^"\\]+)')
SYSTEM_HEADER = re.compile(PRAGMA_START + r"system_header\b")
PRAGMA_DOES = {"ignored": "ignored", "warning": "turned from an error into a warning"}
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc")
FOLDERS = ("cmake", "src", "tests", "fuzz", "bench")


def files_below(predicate):
    for folder in FOLDERS:
        base = ROOT / folder
        if base.is_dir():
            yield from sorted(p for p in base.rglob("*") if p.is_file() and predicate(p))


def cmake_files():
    top = ROOT / "CMakeLists.txt"
    if top.is_file():
        yield top
    yield from files_below(lambda p: p.name == "CMakeLists.txt" or p.suffix == ".cmake")


def report(path, index, text):
    print(f"{path.relative_to(ROOT).as_posix()}:{index + 1}: {text}")


def check_cmake(path):
    failures = 0
    lines = path.read_text(errors="replace").splitlines()
    for index, line in enumerate(lines):
        code = line.split("#", 1)[0]
        reason = comment_above(lines, index, "#")
        for found in SWITCH.finditer(code):
            name = found.group(1)
            if not names_warning(reason, name):
                report(path, index,
                       f"{found.group(0)} without a comment above naming -W{name} and why it is off")
                failures += 1
        if ALL_OFF.search(code) and not names_all_warnings_off(reason):
            report(path, index, "-w (every warning off) without a comment above naming -w and why")
            failures += 1
    return failures


def check_source(path):
    failures = 0
    lines = path.read_text(errors="replace").splitlines()
    for index, line in enumerate(lines):
        code = line.split("//", 1)[0]
        reason = comment_above(lines, index, "//")
        for found in PRAGMA.finditer(code):
            does, name = found.groups()
            if not names_warning(reason, name):
                report(path, index,
                       f"-W{name} {PRAGMA_DOES[does]} by a pragma without a comment above naming it and why")
                failures += 1
        if SYSTEM_HEADER.search(code) and not names_all_warnings_off(reason):
            report(path, index,
                   "system_header (every warning of the file off) without a comment above naming -w and why")
            failures += 1
    return failures


def main():
    failures = sum(check_cmake(path) for path in cmake_files())
    failures += sum(check_source(path) for path in files_below(lambda p: p.suffix in SOURCE_SUFFIXES))
    return verdict("warning-switches", failures, "warning(s) off without a reason",
                   "every warning switched off says why")


if __name__ == "__main__":
    sys.exit(main())
