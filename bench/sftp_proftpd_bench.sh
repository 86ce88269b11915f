#!/usr/bin/env bash
# SFTP against ProFTPD's SFTP module (the test fixture: Debian 12's ProFTPD as
# scripts/install-deps.sh unpacked it) over loopback: the agent end to end
# (`zyr-agent-cli jobs run-now` of a stored job) against OpenSSH's sftp in
# batch mode, a push and a pull of one file, first with ProFTPD's own channel
# window (SIZE_MIB), then with the small window and packet size that operators
# set for old clients (32 KiB and 4 KiB; SMALL_MIB). The contenders run in
# pairs, in turns (the first of a pair alternates), so that both see the same
# load; each line gives the median wall and CPU seconds (user + system) of each,
# the median of the pairs' time ratios, and the load average. A pull of ours
# flushes its file before renaming it into place, so its reference is sftp get
# followed by `sync` of the file. Not a test.
#
# Usage: bench/sftp_proftpd_bench.sh [SIZE_MIB (default 128)] [SMALL_MIB (default 16)] [PAIRS (default 5)]
# Root only (ProFTPD runs each session as the tests' account); otherwise it
# says so and measures nothing. Builds its driver and the agent in the Release
# tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-128}
small_mib=${2:-16}
pairs=${3:-5}
if [ "$(id -u)" -ne 0 ]; then
  echo "sftp_proftpd_bench.sh: ProFTPD runs its sessions as root only; nothing measured"
  exit 0
fi
command -v sqlite3 >/dev/null || { echo "sftp_proftpd_bench.sh needs sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }
driver=$(build_driver zyr_sftp_bench)

make_work_folder zyr-sftp-proftpd-bench
use_agent_home
printf 'put %s pushed\n' "$work/source" >"$work/put"
printf 'get pull-source %s\n' "$work/pulled" >"$work/get"

sftp_client() {
  sftp -q -i "$KEY" -P "$PORT" -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes \
    -o UserKnownHostsFile="$KNOWN_HOSTS" "$@" "$USER@127.0.0.1"
}
sftp_put() { sftp_client -b "$work/put"; }
agent_push() { "$agent" jobs run-now --id "$push_job"; }
sftp_get_sync() { sftp_client -b "$work/get" && sync "$work/pulled"; }
agent_pull() { "$agent" jobs run-now --id "$pull_job"; }
no_push() { rm -f "$REMOTE/pushed"; }
no_pull() { rm -f "$work/pulled"; }
pushed_whole() { cmp -s "$work/source" "$REMOTE/pushed" || { echo "the pushed file differs" >&2; exit 1; }; }
pulled_whole() { cmp -s "$work/source" "$work/pulled" || { echo "the pulled file differs" >&2; exit 1; }; }

# One run of the function CONTENDER after PREPARE, checked by CHECK; prints
# "wall cpu" in seconds (bash's own timing: the CPU of the processes it ran).
run_once() {  # prepare, check, contender
  local TIMEFORMAT='%R %U %S'
  $1
  { time "$3" >/dev/null 2>"$work/errors" || { cat "$work/errors" >&2; echo "failed: $3" >&2; exit 1; }; } 2>"$work/times"
  $2
  awk '{ printf "%.3f %.2f\n", $1, $2 + $3 }' "$work/times"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# `pairs` pairs of OURS and REFERENCE in turns; prints one line and appends the
# table's row.
compare() {  # figure, prepare, check, ours, reference, reference's name
  local ours ref i
  : >"$work/pairs"
  for i in $(seq "$pairs"); do
    if ((i % 2)); then
      ours=$(run_once "$2" "$3" "$4")
      ref=$(run_once "$2" "$3" "$5")
    else
      ref=$(run_once "$2" "$3" "$5")
      ours=$(run_once "$2" "$3" "$4")
    fi
    echo "$ours $ref" >>"$work/pairs"
  done
  local load ours_wall ours_cpu ref_wall ref_cpu pair_ratio
  load=$(load_average)
  ours_wall=$(awk '{ print $1 }' "$work/pairs" | median)
  ours_cpu=$(awk '{ print $2 }' "$work/pairs" | median)
  ref_wall=$(awk '{ print $3 }' "$work/pairs" | median)
  ref_cpu=$(awk '{ print $4 }' "$work/pairs" | median)
  pair_ratio=$(awk '{ print ($3 > 0 ? $1 / $3 : 0) }' "$work/pairs" | median)
  printf '%-44s ours %7.3f s (CPU %5.2f s)  %s %7.3f s (CPU %5.2f s)  time ratio %.2f  load %s\n' "$1" \
    "$ours_wall" "$ours_cpu" "$6" "$ref_wall" "$ref_cpu" "$pair_ratio" "$load"
  table_row "$1, jobs run-now (load $load)" "$ours_wall s, CPU $ours_cpu s" \
    "$ref_wall s, CPU $ref_cpu s ($6)" "$(printf '%.2f' "$pair_ratio")" "n/a"
}

# Starts the fixture (OPTION: "" or small), measures a file of MIB MiB, stops it.
measure_window() {  # option, MiB, what the window is
  rm -f "$work/server"
  start_fixture "$driver" ProFTPD serve-proftpd ${1:+"$1"}
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$work/source"
  cp "$work/source" "$REMOTE/pull-source"
  chown "$USER" "$REMOTE/pull-source"
  cat "$work/source" "$REMOTE/pull-source" >/dev/null  # warm the page cache
  push_job=$(sftp_job "$work/source" pushed)
  pull_job=$(sftp_job pull-source "$work/pulled")
  export ZYR_KNOWN_HOSTS=$KNOWN_HOSTS
  echo "ProFTPD $3: $2 MiB over loopback, median of $pairs pairs; ratios are ours / OpenSSH sftp"
  compare "SFTP push to ProFTPD ($3), $2 MiB" no_push pushed_whole agent_push sftp_put "OpenSSH sftp put"
  compare "SFTP pull from ProFTPD ($3), $2 MiB" no_pull pulled_whole agent_pull sftp_get_sync \
    "OpenSSH sftp get + sync"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

measure_window "" "$size_mib" "its own window"
measure_window small "$small_mib" "32 KiB window, 4 KiB packets"
