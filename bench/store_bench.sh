#!/usr/bin/env bash
# Store benchmark: the flushes (fsync and fdatasync, counted by `strace -f -c`)
# of `jobs create` on an empty home, which creates and migrates the store, and
# of one `jobs run-now` of a 4 KiB local job on that store, each beside its
# goal; then the mean wall time of RUNS such runs (one process each). With
# ZYR_BENCH_BASELINE naming another build of the agent (main's, say), that one
# is counted and timed too, in its own home, the two taking turns in blocks of
# ten runs so that a change in the machine's load weighs on both alike.
#
# Usage: [ZYR_BENCH_BASELINE=path] bench/store_bench.sh [RUNS (default 100)]
# Builds the agent in the Release tree first (build/release); needs strace
# (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

runs=${1:-100}
baseline=${ZYR_BENCH_BASELINE:-}
command -v strace >/dev/null || { echo "store_bench.sh needs strace (scripts/install-deps.sh)" >&2; exit 1; }
make_work_folder zyr-store-bench
use_agent_home
export ZYR_LOG=off
head -c 4096 /dev/urandom >"$work/source"

# Runs COMMAND with HOME and the XDG folders in HOME_FOLDER.
in_home() {  # home folder, command...
  env HOME="$1" XDG_CONFIG_HOME="$1/.config" XDG_DATA_HOME="$1/.local/share" "${@:2}"
}

# Runs COMMAND in HOME_FOLDER under strace, its standard output into
# $work/out, and prints how many flushes it made.
flushes() {  # home folder, command...
  strace -f -c -e trace=fsync,fdatasync -o "$work/strace" \
    env HOME="$1" XDG_CONFIG_HOME="$1/.config" XDG_DATA_HOME="$1/.local/share" "${@:2}" >"$work/out"
  awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/strace"
}

# Gives BINARY a fresh home named NAME with one 4 KiB local job; sets
# fresh_<NAME>, run_<NAME> (the flushes of the create and of one run) and
# job_<NAME> (the job's id).
prepare() {  # name, binary
  local home=$work/$1 count id
  mkdir -p "$home"
  count=$(flushes "$home" "$2" jobs create --schedule oneshot --source "$work/source" \
    --destination "$work/$1.copy" --max-retries 0)
  id=$(sed -n 's/.* created with ID: //p' "$work/out")
  [ -n "$id" ] || { echo "jobs create printed no id ($2)" >&2; exit 1; }
  printf -v "fresh_$1" '%s' "$count"
  printf -v "job_$1" '%s' "$id"
  count=$(flushes "$home" "$2" jobs run-now --id "$id")
  cmp -s "$work/source" "$work/$1.copy" || { echo "the run did not deliver the file ($2)" >&2; exit 1; }
  printf -v "run_$1" '%s' "$count"
}

# Seconds that COUNT runs of the job of NAME take.
time_runs() {  # name, binary, count
  local job_var="job_$1" start end
  start=$EPOCHREALTIME
  for _ in $(seq "$3"); do in_home "$work/$1" "$2" jobs run-now --id "${!job_var}" >/dev/null; done
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}

goal_row() {  # figure, ours, goal, baseline's count (may be empty)
  local verdict=met
  [ "$2" -le "$3" ] || verdict=missed
  printf '%-40s ours %3s  goal <= %s  %s%s  (load %s)\n' "$1" "$2" "$3" "$verdict" \
    "${4:+  baseline $4}" "$(load_average)"
  table_row "$1" "$2" "goal <= $3${4:+ (baseline $4)}" "$verdict" ""
}

prepare ours "$agent"
[ -z "$baseline" ] || prepare baseline "$baseline"
goal_row "store flushes, fresh store (jobs create)" "$fresh_ours" 8 "${fresh_baseline:-}"
goal_row "flushes, run-now of a 4 KiB local job" "$run_ours" 3 "${run_baseline:-}"

ours_seconds=0 baseline_seconds=0
for ((done_runs = 0; done_runs < runs; done_runs += 10)); do
  block=$((runs - done_runs < 10 ? runs - done_runs : 10))
  ours_seconds=$(awk -v a="$ours_seconds" -v b="$(time_runs ours "$agent" "$block")" 'BEGIN { print a + b }')
  if [ -n "$baseline" ]; then
    baseline_seconds=$(awk -v a="$baseline_seconds" -v b="$(time_runs baseline "$baseline" "$block")" \
      'BEGIN { print a + b }')
  fi
done
ours_ms=$(awk -v s="$ours_seconds" -v n="$runs" 'BEGIN { printf "%.2f", 1000 * s / n }')
if [ -n "$baseline" ]; then
  baseline_ms=$(awk -v s="$baseline_seconds" -v n="$runs" 'BEGIN { printf "%.2f", 1000 * s / n }')
  printf 'run-now of a 4 KiB local job, mean of %d: ours %s ms, baseline %s ms, ratio %s  (load %s)\n' \
    "$runs" "$ours_ms" "$baseline_ms" "$(ratio "$ours_ms" "$baseline_ms")" "$(load_average)"
  table_row "run-now, 4 KiB local job (mean of $runs)" "$ours_ms ms" "$baseline_ms ms (baseline)" \
    "$(ratio "$ours_ms" "$baseline_ms")" ""
else
  printf 'run-now of a 4 KiB local job, mean of %d: %s ms  (load %s)\n' "$runs" "$ours_ms" "$(load_average)"
fi
