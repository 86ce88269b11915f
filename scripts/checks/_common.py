"""What the rule checks share: the tree they read and the comment that gives a
line its reason. Not a check itself (all.sh skips files named _*.py)."""
import pathlib
import re
import sys


def tree_root():
    """The tree to check: the first argument (the checks' own tests pass a
    planted tree), else this repository."""
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1]).resolve()
    return pathlib.Path(__file__).resolve().parents[2]


def comment_above(lines, index, marker):
    """The comment block directly above lines[index] (lines that start with
    `marker`, no other line between) and the line's own trailing comment."""
    block = []
    above = index
    while above > 0 and lines[above - 1].lstrip().startswith(marker):
        above -= 1
        block.append(lines[above])
    own = lines[index].split(marker, 1)
    if len(own) == 2:
        block.append(own[1])
    return "\n".join(reversed(block))


def names_warning(text, name):
    """Whether `text` names the warning `name` as the compiler's switch does
    (-Wname, -Wno-name or -Wno-error=name) and as a whole word: a bare word
    would let plain English count ("a switch", "all of them")."""
    pattern = rf"(?<![\w+=-])-W(?:no-)?(?:error=)?{re.escape(name)}(?![\w+=-])"
    return re.search(pattern, text) is not None


def names_all_warnings_off(text):
    """Whether `text` names -w, the switch that turns every warning off."""
    return re.search(r"(?<![\w+=-])-w(?![\w+=-])", text) is not None


def page_list(page, begin, end, entry, form):
    """The entries of docs/ARCHITECTURE.md's list between the lines `begin` and
    `end`: (match of `entry`, line number) for each line that is not blank.
    A line out of form is reported (saying `form`) and counted; no list ends the
    check. Returns the entries and that count."""
    lines = page.read_text().splitlines()
    try:
        first, last = lines.index(begin), lines.index(end)
    except ValueError:
        sys.exit(f"docs/ARCHITECTURE.md:1: no {begin} ... {end} section")
    entries, failures = [], 0
    for number in range(first + 1, last):
        if not lines[number].strip():
            continue
        found = entry.match(lines[number])
        if found:
            entries.append((found, number + 1))
        else:
            print(f"docs/ARCHITECTURE.md:{number + 1}: not of the form {form}")
            failures += 1
    return entries, failures, first + 1


def verdict(check, failures, failed, held):
    """Prints the check's last line (`failed`, preceded by the count, or
    `held`) and returns its exit status."""
    if failures:
        print(f"{check}: {failures} {failed}")
        return 1
    print(f"{check}: {held}")
    return 0
