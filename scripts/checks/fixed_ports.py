#!/usr/bin/env python3
"""Fails on a test that binds a fixed port.

Tests run side by side (and beside other programs): a peer binds port 0 and
reports the port it got; an agent under test is given receiver_port = 0 or no
receiver. Each rule below is a way a test names a port to listen on. A line may
opt out with a `// fixed port: <reason>` (or `# fixed port: <reason>`) comment,
for a test that proves a port is refused without binding it.
"""
import pathlib
import re
import sys
from dataclasses import dataclass

ROOT = pathlib.Path(__file__).resolve().parents[2]
NONZERO = r"0*[1-9][0-9]*"
CPP = (".cpp", ".hpp")
PY = (".py",)


@dataclass
class Rule:
    pattern: re.Pattern
    suffixes: tuple
    meaning: str
    skip_folders: tuple = ()
    # When set, the line is fine in a file that also matches this.
    unless_file: re.Pattern | None = None


RULES = [
    Rule(re.compile(rf"\bhtons\s*\(\s*{NONZERO}\s*\)"), CPP,
         "a socket address with a fixed port (bind port 0, read it back)"),
    # The configuration's own tests read and write these values; nothing there listens.
    Rule(re.compile(rf"\breceiver_port\s*=\s*{NONZERO}\b"), CPP,
         "an agent configured to listen on a fixed port (use receiver_port = 0)",
         skip_folders=("tests/config/",)),
    # `start` without a receiver setting listens on the default port.
    Rule(re.compile(r"(RunningAgent|run_process)\b.*\"start\""), CPP,
         "`start` with the receiver on its default port (add kReceiverOff or receiver_port = 0)",
         unless_file=re.compile(r"kReceiverOff|receiver_enabled = false|receiver_port = 0\b")),
    Rule(re.compile(rf"--port[\s=\"',]+{NONZERO}\b"), CPP + PY,
         "a server started on a fixed port (let it pick one and report it)"),
    Rule(re.compile(rf"(\blisten_port=|ListenAddress\s+\S*:|\"-accept\",\s*\"\S*:){NONZERO}\b"), CPP,
         "a server configured to listen on a fixed port (use free_port())"),
    Rule(re.compile(rf"\.bind\s*\(\s*\(\s*[^,()]+,\s*{NONZERO}\s*\)"), PY,
         "a socket bound to a fixed port (bind port 0, report it)"),
    Rule(re.compile(rf"\bport\w*\s*=\s*{NONZERO}\b", re.I), PY, "a fixed port (bind port 0, report it)"),
]
OPT_OUT = re.compile(r"(//|#)\s*fixed port:\s*\S")


def main():
    failures = 0
    for path in sorted((ROOT / "tests").rglob("*")):
        if path.suffix not in CPP + PY:
            continue
        relative = path.relative_to(ROOT).as_posix()
        text = path.read_text(errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            if OPT_OUT.search(line):
                continue
            for rule in RULES:
                if path.suffix not in rule.suffixes or relative.startswith(rule.skip_folders):
                    continue
                if not rule.pattern.search(line):
                    continue
                if rule.unless_file and rule.unless_file.search(text):
                    continue
                print(f"{relative}:{number}: {rule.meaning}")
                failures += 1
    if failures:
        print(f"fixed-ports: {failures} fixed port(s) in tests")
        return 1
    print("fixed-ports: no test binds a fixed port")
    return 0


if __name__ == "__main__":
    sys.exit(main())
