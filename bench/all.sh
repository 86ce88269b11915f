#!/usr/bin/env bash
# Runs every benchmark with its defaults and prints one table of what each
# measured: figure, ours, the reference, the ratio and our peak memory. Each
# benchmark's own lines go to the log file named at the end. Ratios are ours
# over the reference: for times and wake-ups lower is better.
#
# Usage: bench/all.sh [TABLE_FILE]   (the table is also written there, if given)
# Builds the drivers in the Release tree first (build/release). Takes several
# minutes: the local, bridge and receiver benchmarks move 1 GiB files.
set -euo pipefail
cd "$(dirname "$0")/.."

table_file=${1:-/dev/null}
BENCH_TABLE=$(mktemp "${TMPDIR:-/tmp}/zyr-bench-table-XXXXXX")
log=$(mktemp "${TMPDIR:-/tmp}/zyr-bench-log-XXXXXX")
export BENCH_TABLE
trap 'rm -f "$BENCH_TABLE"' EXIT

benchmarks=(
  bench/run.sh
  bench/sftp_bench.sh
  bench/sftp_requests_bench.sh
  bench/sftp_proftpd_bench.sh
  bench/ftp_bench.sh
  bench/receiver_bench.sh
  bench/receiver_flood_bench.sh
  bench/small_files_bench.sh
  bench/idle_bench.sh
  bench/cron_poll_bench.sh
  bench/assignment_memory_bench.sh
  bench/listing_bench.sh
  bench/startup_bench.sh
  bench/store_bench.sh
  bench/build_bench.sh  # last: it touches source files, so what was built before is rebuilt
)

failed=()
for script in "${benchmarks[@]}"; do
  echo "running $script" >&2
  if ! bash "$script" >>"$log" 2>&1; then
    failed+=("$script")
  fi
done

table=$({
  echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); ratio = ours / reference, lower is better."
  echo
  echo "| figure | ours | reference | ratio | peak memory (ours) |"
  echo "|---|---|---|---|---|"
  awk -F '\t' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$BENCH_TABLE"
})
echo "$table" | tee "$table_file"
echo "each benchmark's own output: $log" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (see $log)" >&2
  exit 1
fi
