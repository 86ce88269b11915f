#!/usr/bin/env bash
# Local copy, bridge and SHA-256 benchmark on one file of SIZE_MIB MiB in a
# temporary folder: LocalHandler, and `jobs run-now` of a stored local job,
# against cp (and against cp followed by a flush of the copy to disk, which
# the agent does before its rename), a verified
# BridgeHandler copy against cp followed by openssl dgst -sha256 of source and
# destination, and file_sha256_hex against sha256sum and openssl dgst. Prints
# the best wall time of REPEAT runs of each, the ratio to the reference tool,
# and each tool's peak resident memory.
#
# Usage: bench/run.sh [SIZE_MIB (default 1024)] [REPEAT (default 3)]
# Builds its driver in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-1024}
repeat=${2:-3}
driver=$(build_driver zyr_local_copy_bench)

make_work_folder zyr-bench
use_agent_home
# No configuration file: the built-in defaults hold no API key, so no run asks a dashboard.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"
job=$(create_job --name bench-copy --source "$work/source" --destination "$work/destination")

no_destination() { rm -f "$work/destination"; }

# Warm the page cache so that every contender reads from memory.
cat "$work/source" >/dev/null

echo "file: ${size_mib} MiB, best of ${repeat}"
# What a contender leaves must be the source, checked outside the timing.
same_as_source() { cmp -s "$work/source" "$work/destination" || { echo "copy differs from its source" >&2; exit 1; }; }
cp_result=$(measure no_destination : cp "$work/source" "$work/destination")
cp_sync_result=$(measure no_destination : sh -c 'cp "$1" "$2" && sync "$2"' sh "$work/source" "$work/destination")
copy_load=$(load_average)
zyr_copy=$(measure no_destination : "$driver" copy "$work/source" "$work/destination")
same_as_source
job_load=$(load_average)
zyr_job=$(measure no_destination : "$agent" jobs run-now --id "$job")
same_as_source
verified_cp=$(measure no_destination : sh -c \
  'cp "$1" "$2" && openssl dgst -sha256 "$1" >/dev/null && openssl dgst -sha256 "$2" >/dev/null' \
  sh "$work/source" "$work/destination")
verified_cp_sync=$(measure no_destination : sh -c \
  'cp "$1" "$2" && sync "$2" && openssl dgst -sha256 "$1" >/dev/null && openssl dgst -sha256 "$2" >/dev/null' \
  sh "$work/source" "$work/destination")
bridge_load=$(load_average)
zyr_bridge=$(measure no_destination : "$driver" bridge "$work/source" "$work/destination")
same_as_source
report_time "cp" "$cp_result" "$cp_result"
report_time "cp + sync" "$cp_sync_result" "$cp_result"
report_time "LocalHandler copy" "$zyr_copy" "$cp_result"
printf '%-28s ratio to cp + sync %s (load %s)\n' "LocalHandler copy" "$(ratio "${zyr_copy% *}" "${cp_sync_result% *}")" "$copy_load"
report_time "jobs run-now" "$zyr_job" "$cp_result"
printf '%-28s ratio to cp + sync %s (load %s)\n' "jobs run-now" "$(ratio "${zyr_job% *}" "${cp_sync_result% *}")" "$job_load"
report_time "cp + 2 x openssl dgst" "$verified_cp" "$verified_cp"
report_time "cp + sync + 2 x dgst" "$verified_cp_sync" "$verified_cp"
report_time "BridgeHandler verified" "$zyr_bridge" "$verified_cp"
printf '%-28s ratio to cp + sync + 2 x dgst %s\n' "BridgeHandler verified" \
  "$(ratio "${zyr_bridge% *}" "${verified_cp_sync% *}")"

sum_load=$(load_average)
sum_result=$(measure no_destination : sha256sum "$work/source")
ssl_result=$(measure no_destination : openssl dgst -sha256 "$work/source")
zyr_sum=$(measure no_destination : "$driver" sha256 "$work/source")
report_time "sha256sum" "$sum_result" "$sum_result"
report_time "openssl dgst -sha256" "$ssl_result" "$sum_result"
report_time "file_sha256_hex" "$zyr_sum" "$sum_result"
printf '%-28s ratio to openssl %s\n' "file_sha256_hex" "$(ratio "${zyr_sum% *}" "${ssl_result% *}")"

# Rows for bench/all.sh.
table_timed "local copy, ${size_mib} MiB (load ${copy_load})" "$zyr_copy" "$cp_result" cp
table_timed "local copy, ${size_mib} MiB (load ${copy_load})" "$zyr_copy" "$cp_sync_result" "cp + sync"
table_timed "local job run-now, ${size_mib} MiB (load ${job_load})" "$zyr_job" "$cp_sync_result" "cp + sync"
table_timed "bridge verified, ${size_mib} MiB (load ${bridge_load})" "$zyr_bridge" "$verified_cp" "cp + 2 openssl dgst"
table_timed "bridge verified, ${size_mib} MiB (load ${bridge_load})" "$zyr_bridge" "$verified_cp_sync" \
  "cp + sync + 2 openssl dgst"
table_timed "SHA-256, ${size_mib} MiB (load ${sum_load})" "$zyr_sum" "$ssl_result" "openssl dgst"

# The digests must agree.
expected=$(sha256sum "$work/source" | cut -d' ' -f1)
actual=$("$driver" sha256 "$work/source" | cut -d' ' -f1)
[ "$expected" = "$actual" ] || { echo "digest mismatch: $expected vs $actual" >&2; exit 1; }
