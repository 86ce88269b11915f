#!/usr/bin/env bash
# Memory of a long-lived agent: `zyr-agent-cli start` takes COUNT job-channel
# assignments from the tests' fake dashboard (WebSocket assignments, plain
# HTTP on 127.0.0.1), one after another, each a local copy of a small file.
# Its resident memory (VmRSS) is read once it is connected and idle (15 s in,
# after its start-up work), after the first 2000 assignments (the transfer
# queue then holds as many finished transfers as it keeps) and after the
# last. The goal is growth of at most
# 2 MiB from the idle reading to the last (ratio ours / 2 MiB). The files live
# in /dev/shm when there is one, so that the copies' flushes cost nothing and
# the figure is the agent's own. A second line says which kind of memory
# (malloc's heap, thread stacks, other anonymous mappings, files) the growth
# went to, from /proc/<pid>/smaps at the same three readings. Not a test.
#
# Usage: bench/assignment_memory_bench.sh [COUNT (default 100000)]
# Builds the agent and its driver in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

count=${1:-100000}
driver=$(build_driver zyr_assignment_memory_bench)
cmake --build build/release --target zyr-agent-cli -j "$(nproc)" >/dev/null
agent="$PWD/build/release/zyr-agent-cli"
goal_kib=$((2 * 1024))

if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
make_work_folder zyr-assignment-bench
figures=$("$driver" run "$agent" "$count" "$work")
read -r idle warm final peak seconds <<<"$figures"
kinds=$(sed -n 2p <<<"$figures")

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
growth=$((final - idle))
after_warm=$((final - warm))
rate=$(awk -v n="$count" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
echo "job-channel assignments: $count in $seconds s ($rate/s)"
printf 'RSS idle %s MiB, after 2000 %s MiB, after %d %s MiB (peak %s MiB): growth %d KiB (%d KiB after the warm-up)\n' \
  "$(mib "$idle")" "$(mib "$warm")" "$count" "$(mib "$final")" "$(mib "$peak")" "$growth" "$after_warm"
awk -v kinds="$kinds" 'BEGIN {
  n = split(kinds, parts, " / ")
  line = "RSS by kind, idle -> after 2000 -> last (KiB):"
  for (i = 1; i <= n; i++) {
    split(parts[i], f, " ")
    line = line sprintf("%s %s %d -> %d -> %d (%+d)", (i > 1 ? ";" : ""), f[1], f[2], f[3], f[4], f[4] - f[2])
  }
  print line
}'
table_row "agent RSS growth, $count job-channel assignments" "$(mib "$growth") MiB" "2 MiB (goal)" \
  "$(ratio "$growth" "$goal_kib")" "$(mib "$peak") MiB"
