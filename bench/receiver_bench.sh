#!/usr/bin/env bash
# Agent receiver benchmark: one push of a file of SIZE_MIB MiB over loopback,
# in 1 MiB frames, into the agent receiver and, as the reference, into
# `socat -u TCP-LISTEN OPEN:file` writing the same stream to a file. One run
# of each; prints the wall time of each push, the ratio of ours to socat's,
# and each receiving process's peak resident memory. The receiver also
# flushes its file to disk before the rename, which socat does not do: the
# second reference is socat followed by `sync` of its file.
#
# Usage: bench/receiver_bench.sh [SIZE_MIB (default 1024)]
# Builds its driver in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-1024}
command -v socat >/dev/null || { echo "receiver_bench.sh needs socat (scripts/install-deps.sh)" >&2; exit 1; }
driver=$(build_driver zyr_receiver_bench)

make_work_folder zyr-receiver-bench
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"
cat "$work/source" >/dev/null  # warm the page cache

# Starts RECEIVER... in the background under /usr/bin/time (peak RSS into
# $work/rss), times the push of SENDER..., waits for the receiving side to end
# and prints "elapsed rss".
timed_push() {  # receiver command (ended by "--"), then the sender command
  local receiver=() start end pid
  while [ "$1" != "--" ]; do receiver+=("$1"); shift; done
  shift
  rm -f "$work/rss"
  /usr/bin/time -f '%M' -o "$work/rss" "${receiver[@]}" >/dev/null &
  pid=$!
  server_pid=$pid
  [ -z "${wait_for_port:-}" ] || "$wait_for_port"
  start=$EPOCHREALTIME
  "$@" || { echo "push failed: $*" >&2; return 1; }
  wait "$pid" || { echo "receiver failed: ${receiver[*]}" >&2; return 1; }
  end=$EPOCHREALTIME
  server_pid=""
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $(tail -n 1 "$work/rss")"
}

port_file_ready() {
  for _ in $(seq 2000); do
    [ -f "$work/port" ] && return 0
    sleep 0.005
  done
  echo "the receiver did not report its port" >&2
  return 1
}

echo "file: ${size_mib} MiB in 1 MiB frames over loopback, one run each"

socat_load=$(load_average)
socat_port=$("$driver" free-port)
socat_result=$(timed_push socat -u "TCP4-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr" \
  "OPEN:$work/socat.out,creat,trunc" -- "$driver" send "$socat_port" "$work/source" raw)
# socat keeps the frames: the payload plus 8 bytes per frame and the first frame.
[ "$(stat -c %s "$work/socat.out")" -gt "$(stat -c %s "$work/source")" ] || { echo "socat lost data" >&2; exit 1; }
rm -f "$work/socat.out"
# The same, followed by a flush of the file to disk, as the receiver does before its rename.
socat_port=$("$driver" free-port)
socat_sync_result=$(timed_push sh -c 'socat -u "TCP4-LISTEN:$0,bind=127.0.0.1,reuseaddr" "OPEN:$1,creat,trunc" &&
  sync "$1"' "$socat_port" "$work/socat.out" -- "$driver" send "$socat_port" "$work/source" raw)
rm -f "$work/socat.out"

rm -f "$work/port"
zyr_load=$(load_average)
wait_for_port=port_file_ready
# The receiver's port is known only once it listens; the sender reads it then.
zyr_result=$(timed_push "$driver" receive "$work/port" "$work/received" -- \
  sh -c '"$0" send "$(cat "$1")" "$2" receiver' "$driver" "$work/port" "$work/source")
cmp -s "$work/source" "$work/received" || { echo "the pushed file differs from its source" >&2; exit 1; }

report_transfer "socat -u (load ${socat_load})" "$socat_result" "$socat_result"
report_transfer "socat -u + sync" "$socat_sync_result" "$socat_result"
report_transfer "agent receiver (load ${zyr_load})" "$zyr_result" "$socat_result"

table_timed "receiver push, ${size_mib} MiB (load ${zyr_load})" "$zyr_result" "$socat_result" "socat -u"
table_timed "receiver push, ${size_mib} MiB (load ${zyr_load})" "$zyr_result" "$socat_sync_result" "socat -u + sync"
