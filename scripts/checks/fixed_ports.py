#!/usr/bin/env python3
"""Fails on a test that binds a fixed port.

Tests run side by side (and beside other programs): a peer binds port 0 and
reports the port it got; an agent under test is given receiver_port = 0 or no
receiver. Each rule below is a way a test names a port to listen on, the port
written as any integer literal that is not zero (0x1F90, 8'080, 8_080). A line
may opt out with a `// fixed port: <reason>` (or `# fixed port: <reason>`)
comment, for a test that proves a port is refused without binding it. Each
`"start"` in a file that starts the agent binary is a launch of `start`, in
the call or built apart from it (a variable, a table of cases): it says where
its agent's receiver is turned off or given port 0, by naming kReceiverOff,
`receiver_enabled = false` or `receiver_port = 0` itself or in the comment
block directly above it (above the call, for a `"start"` written inside one);
that waives this launch only.
"""
import re
import sys
from dataclasses import dataclass

from _common import comment_above, tree_root, verdict

ROOT = tree_root()
# An integer literal of C++ or Python that is not zero: hexadecimal, binary,
# octal or decimal, with digit separators and a C++ suffix.
NONZERO = (r"\+?(?:0[xX][0'_]*[1-9a-fA-F][0-9a-fA-F'_]*|0[bB][0'_]*1[01'_]*|0[oO][0_]*[1-7][0-7_]*"
           r"|0[0'_]*[1-9][0-9'_]*|[1-9][0-9'_]*)[uUlLzZ]*")
# An argument of a call: a comma only inside a call of its own.
ARGUMENT = r"(?:[^,;(){}]|\([^;()]*\))+"
# What names the agent binary or a runner of it: a file without any starts no agent.
STARTS_AGENT = re.compile(r"\b(?:RunningAgent|run_process|AgentBinary|ZYR_AGENT_CLI_BINARY)\b")
CPP = (".cpp", ".hpp")
PY = (".py",)


@dataclass
class Rule:
    pattern: re.Pattern
    suffixes: tuple
    meaning: str
    skip_folders: tuple = ()
    # When set, the place is fine when it or the comment directly above it
    # matches this.
    unless_said: re.Pattern | None = None
    # Matched against the whole file, so that a call written over several
    # lines is found; reported at its first line.
    spans_lines: bool = False
    # When set, only files that match this are read.
    only_in: re.Pattern | None = None


RULES = [
    Rule(re.compile(rf"\bhtons\s*\(\s*{NONZERO}\s*\)"), CPP,
         "a socket address with a fixed port (bind port 0, read it back)"),
    # The configuration's own tests read and write these values; nothing there listens.
    Rule(re.compile(rf"\breceiver_port\s*=\s*{NONZERO}\b"), CPP,
         "an agent configured to listen on a fixed port (use receiver_port = 0)",
         skip_folders=("tests/config/",)),
    # `start` without a receiver setting listens on the default port. A
    # `"start"` inside a launch is that launch, from the runner's name on.
    Rule(re.compile(r"(?:\b(?:RunningAgent|run_process)\b[^;]*?)?\"start\"", re.S), CPP,
         "`start` with the receiver on its default port (add kReceiverOff or receiver_port = 0)",
         unless_said=re.compile(r"\bkReceiverOff\b|receiver_enabled = false|receiver_port = 0\b"),
         spans_lines=True, only_in=STARTS_AGENT),
    Rule(re.compile(rf"\bendpoint\b(?:\s+\w+)?\s*[({{]\s*{ARGUMENT},\s*{NONZERO}\s*[)}}]"), CPP,
         "an endpoint with a fixed port (bind port 0, read it back)"),
    Rule(re.compile(rf"--port[\s=\"',]+{NONZERO}\b"), CPP + PY,
         "a server started on a fixed port (let it pick one and report it)"),
    Rule(re.compile(rf"(\blisten_port=|ListenAddress\s+\S*:|\"-accept\",\s*\"\S*:){NONZERO}\b"), CPP,
         "a server configured to listen on a fixed port (use free_port())"),
    # An address given as (host, port): to bind, to a server made on it.
    Rule(re.compile(rf"(?:\.bind|\bcreate_server|Server)\s*\(\s*\(\s*{ARGUMENT},\s*{NONZERO}\s*\)"), PY,
         "a socket bound to a fixed port (bind port 0, report it)"),
    # asyncio's and aiohttp's servers take the host and the port apart.
    Rule(re.compile(rf"\b(?:start_server|create_server|TCPSite)\s*\("
                    rf"{ARGUMENT},{ARGUMENT},\s*{NONZERO}\s*[,)]"),
         PY, "a server started on a fixed port (let it pick one and report it)"),
    Rule(re.compile(rf"\bport\w*\s*=\s*{NONZERO}\b", re.I), PY, "a fixed port (bind port 0, report it)"),
]
OPT_OUT = re.compile(r"(//|#)\s*fixed port:\s*\S")


def places(rule, text, lines):
    """(line index, the text of the place) for each match of `rule`."""
    if rule.spans_lines:
        for found in rule.pattern.finditer(text):
            first = text.count("\n", 0, found.start())
            last = text.count("\n", 0, found.end())
            yield first, "\n".join(lines[first:last + 1])
    else:
        for index, line in enumerate(lines):
            if rule.pattern.search(line):
                yield index, line


def main():
    failures = 0
    for path in sorted((ROOT / "tests").rglob("*")):
        if path.suffix not in CPP + PY:
            continue
        relative = path.relative_to(ROOT).as_posix()
        text = path.read_text(errors="replace")
        lines = text.splitlines()
        marker = "#" if path.suffix in PY else "//"
        for rule in RULES:
            if path.suffix not in rule.suffixes or relative.startswith(rule.skip_folders):
                continue
            if rule.only_in and not rule.only_in.search(text):
                continue
            for index, place in places(rule, text, lines):
                if OPT_OUT.search(place):
                    continue
                reason = place + "\n" + comment_above(lines, index, marker)
                if rule.unless_said and rule.unless_said.search(reason):
                    continue
                print(f"{relative}:{index + 1}: {rule.meaning}")
                failures += 1
    return verdict("fixed-ports", failures, "fixed port(s) in tests",
                   "no test binds a fixed port")


if __name__ == "__main__":
    sys.exit(main())
