#!/usr/bin/env bash
# Local copy and SHA-256 benchmark: LocalHandler against cp, file_sha256_hex
# against sha256sum and openssl dgst, on one file of SIZE_MIB MiB in a temporary
# folder. Prints the best wall time of REPEAT runs of each, the ratio to the
# reference tool, and each tool's peak resident memory.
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
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"

no_destination() { rm -f "$work/destination"; }

report() {  # name, "elapsed rss", reference "elapsed rss"
  local elapsed=${2% *} rss=${2#* } ref=${3% *}
  printf '%-28s %8.3f s  %8d KiB  ratio %s\n' "$1" "$elapsed" "$rss" "$(ratio "$elapsed" "$ref")"
}

# Warm the page cache so that every contender reads from memory.
cat "$work/source" >/dev/null

echo "file: ${size_mib} MiB, best of ${repeat}"
cp_result=$(measure no_destination : cp "$work/source" "$work/destination")
zyr_copy=$(measure no_destination : "$driver" copy "$work/source" "$work/destination")
cmp -s "$work/source" "$work/destination" || { echo "copy differs from its source" >&2; exit 1; }
report "cp" "$cp_result" "$cp_result"
report "LocalHandler copy" "$zyr_copy" "$cp_result"

sum_result=$(measure no_destination : sha256sum "$work/source")
ssl_result=$(measure no_destination : openssl dgst -sha256 "$work/source")
zyr_sum=$(measure no_destination : "$driver" sha256 "$work/source")
report "sha256sum" "$sum_result" "$sum_result"
report "openssl dgst -sha256" "$ssl_result" "$sum_result"
report "file_sha256_hex" "$zyr_sum" "$sum_result"
printf '%-28s ratio to openssl %s\n' "file_sha256_hex" "$(ratio "${zyr_sum% *}" "${ssl_result% *}")"

# The digests must agree.
expected=$(sha256sum "$work/source" | cut -d' ' -f1)
actual=$("$driver" sha256 "$work/source" | cut -d' ' -f1)
[ "$expected" = "$actual" ] || { echo "digest mismatch: $expected vs $actual" >&2; exit 1; }
