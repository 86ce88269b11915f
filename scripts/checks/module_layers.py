#!/usr/bin/env python3
"""Fails when a module of src/ includes a header of a module it does not link.

The modules, their folders and their DEPS come from the zyr_add_module calls in
src/CMakeLists.txt. A file belongs to the module whose folder is its nearest
enclosing one (cli/main has no module of its own and counts as cli); an
include resolves the same way, in both forms: `#include "x/..."`, and
`#include <x/...>` when it names a file below src/ (the compiler finds it there
too). A module may include its own headers and those of the modules it reaches
through DEPS, nothing else.
"""
import pathlib
import re
import sys

from _common import tree_root, verdict

ROOT = tree_root()
SRC = ROOT / "src"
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
            if found.group(2) and not (SRC / header).is_file():
                continue  # a system or library header
            target = owner(folders, header)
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
