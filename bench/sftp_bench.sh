#!/usr/bin/env bash
# SFTP benchmark: a push and a pull of one file of SIZE_MIB MiB over loopback,
# through SftpHandler and through OpenSSH's sftp client, against the same
# throw-away sshd. Prints the best wall time of REPEAT runs of each, the ratio
# of ours to sftp's, and each client's peak resident memory. Not a test.
#
# Usage: bench/sftp_bench.sh [SIZE_MIB (default 256)] [REPEAT (default 3)]
# Builds its driver in the Release tree first (build/release). As root the server
# logs in the tests' dedicated account; otherwise the current user.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${1:-256}
repeat=${2:-3}
# The Release tree of scripts/build.sh, building only the driver and what it links.
build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target zyr_sftp_bench -j "$(nproc)" >/dev/null
driver="$PWD/$build_dir/bench/zyr_sftp_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/zyr-sftp-bench-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$driver" serve "$work/server" &
server_pid=$!
for _ in $(seq 300); do
  [ -f "$work/server" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the sshd fixture did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/server" ] || { echo "the sshd fixture did not report in time" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/server"
export ZYR_KNOWN_HOSTS=$KNOWN_HOSTS

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"
cp "$work/source" "$REMOTE/pull-source"
chmod 0644 "$REMOTE/pull-source"
cat "$work/source" "$REMOTE/pull-source" >/dev/null  # warm the page cache

printf 'put %s pushed\n' "$work/source" >"$work/put"
printf 'get pull-source %s\n' "$work/pulled" >"$work/get"
sftp_client=(sftp -q -i "$KEY" -P "$PORT" -o BatchMode=yes -o IdentitiesOnly=yes
  -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$KNOWN_HOSTS")

# Best wall time in seconds of `repeat` runs of a command, and the peak RSS
# (KiB) of that run. `prepare` runs before each (removes the last copy).
measure() {
  local prepare=$1 best="" best_rss="" start end elapsed
  shift
  for _ in $(seq "$repeat"); do
    $prepare
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
    end=$EPOCHREALTIME
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v a="$elapsed" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$elapsed
      best_rss=$(tail -n 1 "$work/rss")
    fi
  done
  echo "$best $best_rss"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

report() {  # name, "elapsed rss", reference "elapsed rss"
  local elapsed=${2% *} rss=${2#* } ref=${3% *} ref_rss=${3#* }
  printf '%-24s %8.3f s  %8.1f MiB/s  %8d KiB  time ratio %s  memory ratio %s\n' "$1" "$elapsed" \
    "$(awk -v s="$size_mib" -v t="$elapsed" 'BEGIN { print (t > 0 ? s / t : 0) }')" "$rss" \
    "$(ratio "$elapsed" "$ref")" "$(ratio "$rss" "$ref_rss")"
}

no_push() { rm -f "$REMOTE/pushed"; }
no_pull() { rm -f "$work/pulled"; }
same() { cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }; }

echo "file: ${size_mib} MiB over loopback, best of ${repeat}; ratios are ours / OpenSSH sftp"
sftp_push=$(measure no_push "${sftp_client[@]}" -b "$work/put" "$USER@127.0.0.1")
same "$work/source" "$REMOTE/pushed"
zyr_push=$(measure no_push "$driver" transfer "$PORT" "$USER" "$KEY" "$work/source" pushed)
same "$work/source" "$REMOTE/pushed"
sftp_pull=$(measure no_pull "${sftp_client[@]}" -b "$work/get" "$USER@127.0.0.1")
same "$work/source" "$work/pulled"
zyr_pull=$(measure no_pull "$driver" transfer "$PORT" "$USER" "$KEY" pull-source "$work/pulled")
same "$work/source" "$work/pulled"

report "sftp put" "$sftp_push" "$sftp_push"
report "SftpHandler push" "$zyr_push" "$sftp_push"
report "sftp get" "$sftp_pull" "$sftp_pull"
report "SftpHandler pull" "$zyr_pull" "$sftp_pull"
