#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (installed when missing)
# and runs each for a while, starting from its committed corpus
# (fuzz/corpus/<target>/). What a run finds goes to build/fuzz/corpus/<target>/;
# afterwards the inputs that add coverage are merged into the committed corpus
# (libFuzzer's -merge=1), so it grows only by what is new. A crash, a hang or a
# sanitizer report leaves its input in build/fuzz/artifacts/<target>/ and makes
# the script fail. Not part of the test command: CI replays the corpora instead.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET=60] [TARGET...]   (default: every target)
# Environment: FUZZ_PARALLEL   targets run at the same time (default 1)
#              FUZZ_MAX_LEN    longest input tried, in bytes (default 16384)
# The machine is often shared: run it under nice (nice -n 15 bash scripts/fuzz.sh 600).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
parallel=${FUZZ_PARALLEL:-1}
max_len=${FUZZ_MAX_LEN:-16384}

need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DZYR_BUILD_TESTS=OFF >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cmake --build build/fuzz --target help | sed -n 's/^\([a-z0-9_]*_fuzz\):.*/\1/p')
fi
cmake --build build/fuzz --target "${targets[@]}"

# One target: fuzz, then merge what is new into the committed corpus. The
# figures of the run (executions, coverage) are libFuzzer's last lines.
run_one() {
  local t=$1 seconds=$2 max_len=$3
  local found="build/fuzz/corpus/$t" kept="fuzz/corpus/$t" log="build/fuzz/logs/$t.log"
  mkdir -p "$found" "$kept" "build/fuzz/artifacts/$t" build/fuzz/logs
  local status=0
  "build/fuzz/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$t/" "$found" "$kept" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    "build/fuzz/fuzz/$t" -merge=1 -max_len="$max_len" "$kept" "$found" >>"$log" 2>&1 || status=$?
  fi
  local outcome=clean last
  [ "$status" -eq 0 ] || outcome="FAILED (exit $status)"
  last=$(grep -E '^#[0-9]+' "$log" | grep -v MERGE | tail -n 1 || true)
  echo "$t: $outcome after ${seconds}s: ${last:-no figures}; $(ls "$kept" | wc -l) corpus files; log $log"
  return "$status"
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$max_len"
