#!/usr/bin/env python3
"""Fails on a -Wno-... in a CMake file without its reason beside it.

The reason is the comment block directly above the line that holds the switch
(comment lines only, no blank line between), and it names the warning: for
-Wno-foo or -Wno-error=foo it mentions "foo".
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SWITCH = re.compile(r"-Wno-(?:error=)?([A-Za-z0-9_=+-]+)")


def cmake_files():
    yield ROOT / "CMakeLists.txt"
    for folder in ("cmake", "src", "tests", "fuzz", "bench"):
        base = ROOT / folder
        if base.is_dir():
            yield from sorted(p for p in base.rglob("*") if p.name == "CMakeLists.txt" or p.suffix == ".cmake")


def comment_above(lines, index):
    block = []
    while index > 0 and lines[index - 1].lstrip().startswith("#"):
        index -= 1
        block.append(lines[index])
    return "\n".join(block)


def main():
    failures = 0
    for path in cmake_files():
        if not path.is_file():
            continue
        lines = path.read_text().splitlines()
        for index, line in enumerate(lines):
            code = line.split("#", 1)[0]
            for found in SWITCH.finditer(code):
                if found.group(1) in comment_above(lines, index):
                    continue
                relative = path.relative_to(ROOT).as_posix()
                print(f"{relative}:{index + 1}: {found.group(0)} without a comment above naming "
                      f"{found.group(1)} and why it is off")
                failures += 1
    if failures:
        print(f"warning-switches: {failures} switch(es) off without a reason")
        return 1
    print("warning-switches: every warning switched off says why")
    return 0


if __name__ == "__main__":
    sys.exit(main())
