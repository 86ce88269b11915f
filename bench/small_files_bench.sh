#!/usr/bin/env bash
# Small files: RUNS runs of a stored local job copying a 4 KiB file through
# `jobs run-now` (a new process each, as an operator or a script runs it)
# against RUNS runs of `cp` followed by `sync` of the copy; and the file
# layer's replacement of a file in a folder of FILES other files against one in
# an empty folder, through the file layer alone (COUNT replacements in one
# process) and through RUNS runs of `jobs run-now`. Best of REPEAT runs of each;
# the load average beside each figure.
#
# Usage: bench/small_files_bench.sh [RUNS (default 100)] [FILES (default 100000)] [REPEAT (default 3)]
# Builds its driver and the agent in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

runs=${1:-100}
files=${2:-100000}
repeat=${3:-3}
count=200
driver=$(build_driver zyr_local_copy_bench)
make_work_folder zyr-small-files-bench
use_agent_home
# No configuration file: the built-in defaults hold no API key, so no run asks a dashboard.

head -c 4096 /dev/urandom >"$work/source"
mkdir -p "$work/empty" "$work/crowded"
(cd "$work/crowded" && seq -f 'file-%06g' "$files" | xargs touch)
empty_job=$(create_job --name small-empty --source "$work/source" --destination "$work/empty/copy")
crowded_job=$(create_job --name small-crowded --source "$work/source" --destination "$work/crowded/copy")

# RUNS runs of a copy by cp and sync, and of a stored job, each as one timed command.
cp_sync_runs=(sh -c 'i=0; while [ "$i" -lt "$0" ]; do cp "$1" "$2" && sync "$2" || exit 1; i=$((i + 1)); done'
  "$runs" "$work/source" "$work/empty/copy")
run_job='i=0; while [ "$i" -lt "$0" ]; do "$1" jobs run-now --id "$2" >/dev/null || exit 1; i=$((i + 1)); done'
same_as_source() { cmp -s "$work/source" "$1" || { echo "the copy differs from its source" >&2; exit 1; }; }

echo "file: 4 KiB, ${runs} runs per figure, folder of ${files} files, best of ${repeat}"
cp_load=$(load_average)
cp_result=$(measure : : "${cp_sync_runs[@]}")
job_load=$(load_average)
job_result=$(measure : : sh -c "$run_job" "$runs" "$agent" "$empty_job")
same_as_source "$work/empty/copy"
crowded_job_load=$(load_average)
crowded_job_result=$(measure : : sh -c "$run_job" "$runs" "$agent" "$crowded_job")
same_as_source "$work/crowded/copy"
replace_load=$(load_average)
replace_empty=$(measure : : "$driver" replace "$work/empty/copy" "$count")
replace_crowded=$(measure : : "$driver" replace "$work/crowded/copy" "$count")
[ "$(find "$work/crowded" -name '.copy.zyr-tmp-*' | wc -l)" -eq 0 ] || { echo "a temporary file was left" >&2; exit 1; }

report_time "${runs} x cp + sync (load ${cp_load})" "$cp_result" "$cp_result"
report_time "${runs} x jobs run-now (load ${job_load})" "$job_result" "$cp_result"
report_time "${runs} x run-now, ${files} files (load ${crowded_job_load})" "$crowded_job_result" "$job_result"
report_time "${count} x replace, empty (load ${replace_load})" "$replace_empty" "$replace_empty"
report_time "${count} x replace, ${files} files" "$replace_crowded" "$replace_empty"

table_timed "local job run-now, 4 KiB, ${runs} runs (load ${job_load})" "$job_result" "$cp_result" \
  "${runs} x cp + sync"
table_timed "local job run-now, 4 KiB, ${runs} runs, folder of ${files} files (load ${crowded_job_load})" \
  "$crowded_job_result" "$job_result" "empty folder"
table_timed "file replacement, 4 KiB, ${count} in one process, folder of ${files} files (load ${replace_load})" \
  "$replace_crowded" "$replace_empty" "empty folder"
