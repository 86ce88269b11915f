#!/usr/bin/env bash
# What a small SFTP pull asks of the server, against OpenSSH's sftp in batch
# mode (`get`) on the same server. Not a test.
#
# First the read requests of one pull of files of 0, 1, 30001 and 4 MiB + 1
# bytes from a throw-away sshd whose sftp-server logs every request: the agent
# end to end (`zyr-agent-cli jobs run-now` of a stored job) and sftp take
# turns, each pull counted in the log once its session has closed: all its
# reads, and those that start at or past the file's end.
#
# Then the time of a 1-byte pull from the tests' paramiko server, which serves
# its requests one after another and sends each end-of-file answer EOF_DELAY_MS
# late, as a single-threaded server or one in front of slow storage would:
# PAIRS pairs of runs by turns (the first of a pair alternates), the median
# wall time of each and the median of the pairs' time ratios.
#
# 1 s between runs; the load average beside every figure.
#
# Usage: bench/sftp_requests_bench.sh [PAIRS (default 5)] [EOF_DELAY_MS (default 200)]
# Builds its driver and the agent in the Release tree first (build/release). As
# root the server logs in the tests' dedicated account; otherwise the current user.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

pairs=${1:-5}
eof_delay_ms=${2:-200}
command -v sqlite3 >/dev/null || { echo "sftp_requests_bench.sh needs sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }
driver=$(build_driver zyr_sftp_bench)

make_work_folder zyr-sftp-requests-bench
use_agent_home

sftp_get() {  # remote name, local file
  printf 'get %s %s\n' "$1" "$2" >"$work/get"
  sftp -q -i "$KEY" -P "$PORT" -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes \
    -o UserKnownHostsFile="$KNOWN_HOSTS" -b "$work/get" "$USER@127.0.0.1" >/dev/null
}

same() { cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }; }

# A file of BYTES bytes named NAME in the server's folder, owned by OWNER if
# given (and a copy to compare with); its name and size in `name` and `size`.
remote_file() {  # name, bytes, owner
  name=$1
  size=$2
  head -c "$size" /dev/urandom >"$work/$name"
  cp "$work/$name" "$REMOTE/$name"
  [ -z "${3:-}" ] || chown "$3" "$REMOTE/$name"
}

sessions_closed() { grep -c 'session closed' "$SFTP_LOG" || true; }

# Runs COMMAND..., waits (up to 30 s) until sftp-server has closed its session,
# and prints "reads at-or-past-the-end" of the reads of `name` it logged
# meanwhile (sftp names the file by its absolute path, the agent as given).
counted() {  # command...
  local lines closed
  lines=$(wc -l <"$SFTP_LOG")
  closed=$(sessions_closed)
  "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
  for _ in $(seq 300); do
    [ "$(sessions_closed)" -gt "$closed" ] && break
    sleep 0.1
  done
  [ "$(sessions_closed)" -gt "$closed" ] || { echo "sftp-server's session did not close" >&2; exit 1; }
  # debug1: request 7: read "NAME" (handle 0) off 0 len 30000
  tail -n +"$((lines + 1))" "$SFTP_LOG" | awk -v name="$name" -v size="$size" '
    match($0, /: read ".*" \(handle /) {
      file = substr($0, RSTART + 8, RLENGTH - 18)
      if (file != name && substr(file, length(file) - length(name)) != "/" name) next
      reads++
      for (i = 1; i < NF; i++) if ($i == "off" && $(i + 1) + 0 >= size) past++
    }
    END { printf "%d %d\n", reads, past }'
}

# Runs FIRST then SECOND, 1 s apart, or the other way round when TURN is odd.
by_turns() {  # turn, first, second
  if (($1 % 2)); then "$3"; sleep 1; "$2"; else "$2"; sleep 1; "$3"; fi
}

reads_of() { if [ "$1" -eq 1 ]; then echo "1 READ"; else echo "$1 READs"; fi; }

# One line and one table row for the counts of a pull of `size` bytes.
report_counts() {  # what the file is, ours "reads past", reference "reads past"
  local load what
  load=$(load_average)
  what="SFTP pull of $1, READs counted in sftp-server's log"
  shift
  printf '%-64s jobs run-now %4d (%d at or past the end)  sftp get %4d (%d at or past the end)  ratio %s  load %s\n' \
    "$what" "${1% *}" "${1#* }" "${2% *}" "${2#* }" "$(ratio "${1% *}" "${2% *}")" "$load"
  table_row "$what, jobs run-now (load $load)" "$(reads_of "${1% *}") (${1#* } at or past the end)" \
    "$(reads_of "${2% *}") (${2#* } at or past the end) (OpenSSH sftp get)" "$(ratio "${1% *}" "${2% *}")" "n/a"
}

rm -f "$work/server"
start_fixture "$driver" sshd serve-logged
export ZYR_KNOWN_HOSTS=$KNOWN_HOSTS
echo "READs per pull from sshd (sftp-server's log), one pull of each by turns; ratios are ours / OpenSSH sftp"
turn=0
for file in "0:0 bytes" "1:1 byte" "30001:30001 bytes" "$((4 * 1024 * 1024 + 1)):4 MiB + 1 bytes"; do
  remote_file "pull-${file%%:*}" "${file%%:*}" "$USER"
  job=$(sftp_job "$name" "$work/pulled")
  count_ours() { ours=$(counted "$agent" jobs run-now --id "$job"); same "$work/$name" "$work/pulled"; }
  count_reference() { reference=$(counted sftp_get "$name" "$work/pulled"); same "$work/$name" "$work/pulled"; }
  by_turns $((turn++)) count_ours count_reference
  report_counts "${file#*:}" "$ours" "$reference"
  sleep 1
done
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""

# Seconds of wall time of one run of COMMAND....
wall() {  # command...
  local start end
  rm -f "$work/pulled"
  start=$EPOCHREALTIME
  "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
  end=$EPOCHREALTIME
  same "$work/$name" "$work/pulled"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rm -f "$work/server"
start_fixture "$driver" paramiko serve-late-eof "$eof_delay_ms"
export ZYR_KNOWN_HOSTS=$KNOWN_HOSTS
remote_file late-eof 1
job=$(sftp_job "$name" "$work/pulled")
: >"$work/pairs"
time_ours() { ours=$(wall "$agent" jobs run-now --id "$job"); }
time_reference() { reference=$(wall sftp_get "$name" "$work/pulled"); }
for i in $(seq "$pairs"); do
  by_turns $((i + 1)) time_ours time_reference
  echo "$ours $reference" >>"$work/pairs"
  sleep 1
done
load=$(load_average)
ours=$(awk '{ print $1 }' "$work/pairs" | median)
reference=$(awk '{ print $2 }' "$work/pairs" | median)
pair_ratio=$(awk '{ print ($2 > 0 ? $1 / $2 : 0) }' "$work/pairs" | median)
what="SFTP pull of 1 byte, end of file ${eof_delay_ms} ms late, one request at a time"
echo "$what, median of $pairs pairs by turns; ratios are ours / OpenSSH sftp"
printf '%-64s jobs run-now %8.3f s  sftp get %8.3f s  time ratio %.2f  load %s\n' "$what" "$ours" \
  "$reference" "$pair_ratio" "$load"
table_row "$what, jobs run-now (load $load)" "$ours s" "$reference s (OpenSSH sftp get)" \
  "$(printf '%.2f' "$pair_ratio")" "n/a"
