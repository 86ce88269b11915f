#!/usr/bin/env python3
"""Fails when a module of src/ includes a header of a module it does not link.

The modules, their folders and their DEPS come from the zyr_add_module calls in
src/CMakeLists.txt. A file belongs to the module whose folder is its nearest
enclosing one (cli/main has no module of its own and counts as cli); an
include belongs to the module of the file it names, found as the compiler finds
it: `#include "..."` beside the including file first, then below src/, and
`#include <...>` below src/ only (else it is a library's). `.` and `..` are
resolved on the way, so "../jobs/x.hpp" and "util/../jobs/x.hpp" are jobs'
headers wherever they are written. A module may include its own headers and
those of the modules it reaches through DEPS, nothing else.
"""
import pathlib
import posixpath
import re
import sys

from _common import tree_root, verdict

ROOT = tree_root()
SRC = ROOT / "src"
REAL_SRC = SRC.resolve()
CALL = re.compile(r"zyr_add_module\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
KEYWORDS = {"DIRS", "DEPS", "DEFINES"}


def read_modules(cmake_file):
    text = "\n".join(line.split("#", 1)[0] for line in cmake_file.read_text().splitlines())
    folders, deps = {}, {}
    for call in CALL.finditer(text):
        words = call.group(1).split()
        name, section = words[0], None
        deps[name] = set()
        for word in words[1:]:
            if word in KEYWORDS:
                section = word
            elif section == "DIRS":
                folders[word] = name
            elif section == "DEPS" and word.startswith("zyr_"):
                deps[name].add(word[len("zyr_"):])
    if not folders:
        sys.exit(f"{cmake_file}: no zyr_add_module call found")
    return folders, deps


def below(deps):
    """Each module with every module it reaches through DEPS."""
    reach = {}
    for name in deps:
        seen, todo = set(), list(deps[name])
        while todo:
            dep = todo.pop()
            if dep not in seen:
                seen.add(dep)
                todo.extend(deps.get(dep, ()))
        reach[name] = seen
    return reach


def owner(folders, relative):
    """The module of a path below src/, or None."""
    parts = pathlib.PurePosixPath(relative).parts[:-1]
    for cut in range(len(parts), 0, -1):
        module = folders.get("/".join(parts[:cut]))
        if module:
            return module
    return None


def included(path, found):
    """The path below src/ of the file an include names, or None when that is
    not ours. A quoted include of no file keeps its own words, made normal."""
    quoted, angled = found.group(1), found.group(2)
    places = ([path.parent / quoted] if quoted else []) + [SRC / (quoted or angled)]
    for place in places:
        if place.is_file():
            real = place.resolve()
            return real.relative_to(REAL_SRC).as_posix() if real.is_relative_to(REAL_SRC) else None
    if angled:
        return None  # a system or library header
    normal = posixpath.normpath(quoted)
    return None if normal.startswith("../") else normal


def main():
    folders, deps = read_modules(SRC / "CMakeLists.txt")
    reach = below(deps)
    failures = 0
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(SRC).as_posix()
        module = owner(folders, relative)
        if module is None:
            print(f"src/{relative}:1: in no module of src/CMakeLists.txt")
            failures += 1
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            found = INCLUDE.match(line)
            if not found:
                continue
            header = found.group(1) or found.group(2)
            target_path = included(path, found)
            target = owner(folders, target_path) if target_path else None
            if target is None or target == module or target in reach[module]:
                continue
            named = f'"{header}"' if found.group(1) else f"<{header}>"
            print(f"src/{relative}:{number}: module {module} includes {named} of module {target}, "
                  "which is not among its DEPS")
            failures += 1
    return verdict("module-layers", failures, "include(s) against the module order of src/CMakeLists.txt",
                   "every include stays within its module's DEPS")


if __name__ == "__main__":
    sys.exit(main())
