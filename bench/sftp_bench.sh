#!/usr/bin/env bash
# SFTP benchmark: a push and a pull of one file of SIZE_MIB MiB over loopback,
# then of DELAYED_MIB MiB through a relay of our own on 127.0.0.1 that delays
# each chunk by 25 ms per direction (a 50 ms round trip), against the same
# throw-away sshd, by three clients: OpenSSH's sftp in batch mode (the
# reference), SftpHandler alone (the driver) and the agent end to end
# (`zyr-agent-cli jobs run-now` of a stored job). Prints the best wall time of
# REPEAT runs of each, the ratio of ours to sftp's, each client's peak resident
# memory and the load average beside every figure. Not a test.
#
# A pull of ours flushes the file it wrote to disk before renaming it into
# place; sftp get does not, so a pull is also compared with sftp get followed
# by `sync` of the file.
#
# Then a push and a pull of LARGE_MIB MiB over loopback, where the cost of
# the ciphers shows: sftp (put; get + sync) and `jobs run-now` take turns, run
# by run, and each run's CPU seconds (user + system of the client and the
# children it waited for: ssh for sftp) are kept beside its wall time. On a
# busy machine the CPU seconds are the figures to trust.
#
# Last, a pull of CAPPED_MIB MiB from the tests' paramiko server, which answers
# each read with at most 10000 bytes, by sftp get and by ours.
#
# ZYR_BENCH_SSHD_CIPHERS, if set, is the server's `Ciphers` list (one cipher forces it on every client).
#
# Usage: bench/sftp_bench.sh [SIZE_MIB (default 256)] [REPEAT (default 3)] [DELAYED_MIB (default 64)]
#                            [LARGE_MIB (default 1024; 0 leaves it out)] [CAPPED_MIB (default 16)]
# Builds its driver and the agent in the Release tree first (build/release). As
# root the server logs in the tests' dedicated account; otherwise the current user.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-256}
repeat=${2:-3}
delayed_mib=${3:-64}
large_mib=${4:-1024}
capped_mib=${5:-16}
read_cap=10000
relay_delay_ms=25
command -v sqlite3 >/dev/null || { echo "sftp_bench.sh needs sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }
driver=$(build_driver zyr_sftp_bench)

make_work_folder zyr-sftp-bench
start_fixture "$driver" sshd
use_agent_home

printf 'put %s pushed\n' "$work/source" >"$work/put"
printf 'get pull-source %s\n' "$work/pulled" >"$work/get"

no_push() { rm -f "$REMOTE/pushed"; }
no_pull() { rm -f "$work/pulled"; }
same() { cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; return 1; }; }

# One figure: "elapsed rss load", the load average taken right after the runs.
timed() {  # prepare, command...
  local result
  result=$(measure "$1" : "${@:2}")
  echo "$result $(load_average)"
}

# Every contender's push and pull of `source` on port $1 with the known-hosts
# file $2; sets the figures below (each "elapsed rss load").
run_contenders() {  # port, known-hosts file
  local sftp_client=(sftp -q -i "$KEY" -P "$1" -o BatchMode=yes -o IdentitiesOnly=yes
    -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$2")
  local push_job pull_job
  export ZYR_KNOWN_HOSTS=$2
  push_job=$(sftp_job "$work/source" pushed "$1")
  pull_job=$(sftp_job pull-source "$work/pulled" "$1")

  sftp_push=$(timed no_push "${sftp_client[@]}" -b "$work/put" "$USER@127.0.0.1")
  same "$work/source" "$REMOTE/pushed"
  zyr_push=$(timed no_push "$driver" transfer "$1" "$USER" "$KEY" "$work/source" pushed)
  same "$work/source" "$REMOTE/pushed"
  agent_push=$(timed no_push "$agent" jobs run-now --id "$push_job")
  same "$work/source" "$REMOTE/pushed"

  sftp_pull=$(timed no_pull "${sftp_client[@]}" -b "$work/get" "$USER@127.0.0.1")
  same "$work/source" "$work/pulled"
  sftp_pull_sync=$(timed no_pull sh -c '"$@" && sync "$0"' "$work/pulled" "${sftp_client[@]}" -b "$work/get" \
    "$USER@127.0.0.1")
  same "$work/source" "$work/pulled"
  zyr_pull=$(timed no_pull "$driver" transfer "$1" "$USER" "$KEY" pull-source "$work/pulled")
  same "$work/source" "$work/pulled"
  agent_pull=$(timed no_pull "$agent" jobs run-now --id "$pull_job")
  same "$work/source" "$work/pulled"
}

# One line per figure: report_transfer's, then the load average.
line() {  # name, "elapsed rss load", reference "elapsed rss load"
  printf '%s  load %s\n' "$(report_transfer "$1" "${2% *}" "${3% *}")" "${2##* }"
}

report_contenders() {  # what the figures are, the table's name for the run
  echo "$1; ratios are ours / OpenSSH sftp"
  line "sftp put" "$sftp_push" "$sftp_push"
  line "SftpHandler push" "$zyr_push" "$sftp_push"
  line "jobs run-now push" "$agent_push" "$sftp_push"
  line "sftp get" "$sftp_pull" "$sftp_pull"
  line "sftp get + sync" "$sftp_pull_sync" "$sftp_pull"
  line "SftpHandler pull" "$zyr_pull" "$sftp_pull"
  line "jobs run-now pull" "$agent_pull" "$sftp_pull"
  table_timed "SFTP push, $2, jobs run-now" "${agent_push% *}" "${sftp_push% *}" "OpenSSH sftp put"
  table_timed "SFTP pull, $2, jobs run-now" "${agent_pull% *}" "${sftp_pull% *}" "OpenSSH sftp get"
  table_timed "SFTP pull, $2, jobs run-now" "${agent_pull% *}" "${sftp_pull_sync% *}" "OpenSSH sftp get + sync"
  table_timed "SFTP push, $2, SftpHandler" "${zyr_push% *}" "${sftp_push% *}" "OpenSSH sftp put"
  table_timed "SFTP pull, $2, SftpHandler" "${zyr_pull% *}" "${sftp_pull% *}" "OpenSSH sftp get"
}

make_source() {  # MiB
  head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$work/source"
  cp "$work/source" "$REMOTE/pull-source"
  chmod 0644 "$REMOTE/pull-source"
  cat "$work/source" "$REMOTE/pull-source" >/dev/null  # warm the page cache
}

make_source "$size_mib"
run_contenders "$PORT" "$KNOWN_HOSTS"
report_contenders "file: ${size_mib} MiB over loopback, best of ${repeat}" "${size_mib} MiB"

# One run of COMMAND as "elapsed cpu": wall seconds and the user + system
# seconds of the command and the children it waited for.
cpu_run() {  # prepare, command...
  local start end
  $1
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S' -o "$work/cpu" "${@:2}" >/dev/null || { echo "failed: ${*:2}" >&2; return 1; }
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v cpu="$(tail -n 1 "$work/cpu")" \
    'BEGIN { split(cpu, c, " "); printf "%.3f %.2f\n", b - a, c[1] + c[2] }'
}

# The lower wall time and the lower CPU seconds of two "elapsed cpu" results;
# the first may be empty.
best_of() { awk -v a="$1" -v b="$2" 'BEGIN { split(b, y, " "); if (a == "") { print b; exit }
  split(a, x, " "); printf "%s %s\n", (x[1] + 0 < y[1] + 0 ? x[1] : y[1]), (x[2] + 0 < y[2] + 0 ? x[2] : y[2]) }'; }

# REPEAT pairs of runs, the reference's and ours by turns; prints
# "ours-elapsed ours-cpu reference-elapsed reference-cpu", each the best of its runs.
paired() {  # prepare, check, names of the arrays of the reference's command and of ours
  local -n reference_command=$3 our_command=$4
  local ours="" reference="" run
  for _ in $(seq "$repeat"); do
    run=$(cpu_run "$1" "${reference_command[@]}") || return 1
    $2 || return 1
    reference=$(best_of "$reference" "$run")
    run=$(cpu_run "$1" "${our_command[@]}") || return 1
    $2 || return 1
    ours=$(best_of "$ours" "$run")
  done
  echo "$ours $reference"
}

pushed_whole() { same "$work/source" "$REMOTE/pushed"; }
pulled_whole() { same "$work/source" "$work/pulled"; }

# The rows of one paired figure, "ours-elapsed ours-cpu reference-elapsed reference-cpu".
large_rows() {  # what, the reference's name, figures
  local load figures
  load=$(load_average)
  read -r -a figures <<<"$3"
  printf '%-24s %8.3f s  %6.2f CPU-s   %-22s %8.3f s  %6.2f CPU-s   time ratio %s  CPU ratio %s  load %s\n' \
    "jobs run-now $1" "${figures[0]}" "${figures[1]}" "$2" "${figures[2]}" "${figures[3]}" \
    "$(ratio "${figures[0]}" "${figures[2]}")" "$(ratio "${figures[1]}" "${figures[3]}")" "$load"
  table_row "SFTP $1, ${large_mib} MiB, jobs run-now, time (load $load)" "${figures[0]} s" \
    "${figures[2]} s ($2)" "$(ratio "${figures[0]}" "${figures[2]}")" ""
  table_row "SFTP $1, ${large_mib} MiB, jobs run-now, CPU (load $load)" "${figures[1]} CPU-s" \
    "${figures[3]} CPU-s ($2)" "$(ratio "${figures[1]}" "${figures[3]}")" ""
}

if [ "$large_mib" -gt 0 ]; then
  size_mib=$large_mib
  make_source "$size_mib"
  export ZYR_KNOWN_HOSTS=$KNOWN_HOSTS
  large_sftp=(sftp -q -i "$KEY" -P "$PORT" -o BatchMode=yes -o IdentitiesOnly=yes
    -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$KNOWN_HOSTS")
  large_push_reference=("${large_sftp[@]}" -b "$work/put" "$USER@127.0.0.1")
  large_push_ours=("$agent" jobs run-now --id "$(sftp_job "$work/source" pushed "$PORT")")
  large_pull_reference=(sh -c '"$@" && sync "$0"' "$work/pulled" "${large_sftp[@]}" -b "$work/get"
    "$USER@127.0.0.1")
  large_pull_ours=("$agent" jobs run-now --id "$(sftp_job pull-source "$work/pulled" "$PORT")")
  echo "file: ${large_mib} MiB over loopback, ${repeat} runs each by turns, best time and best CPU seconds;" \
    "ratios are ours / OpenSSH sftp"
  figures=$(paired no_push pushed_whole large_push_reference large_push_ours)
  large_rows push "OpenSSH sftp put" "$figures"
  figures=$(paired no_pull pulled_whole large_pull_reference large_pull_ours)
  large_rows pull "OpenSSH sftp get + sync" "$figures"
  rm -f "$work/source" "$REMOTE/pull-source" "$REMOTE/pushed" "$work/pulled"
fi

# The long link: the relay listens on a port of its own, under which the
# known-hosts file names the same host key.
start_delay_relay "$PORT" "$relay_delay_ms"
sed "s/^\[127.0.0.1\]:$PORT /[127.0.0.1]:$relay_port /" "$KNOWN_HOSTS" >"$work/relay_known_hosts"

size_mib=$delayed_mib
make_source "$size_mib"
run_contenders "$relay_port" "$work/relay_known_hosts"
report_contenders "file: ${size_mib} MiB over a $((2 * relay_delay_ms)) ms round trip, best of ${repeat}" \
  "${size_mib} MiB, $((2 * relay_delay_ms)) ms round trip"

# The capped server: paramiko in Python, so the server sets the pace; what
# counts is that the pull keeps up with sftp's against the same server.
kill -TERM "$server_pid"
wait "$server_pid" || true
rm -f "$work/server"
start_fixture "$driver" paramiko serve-capped "$read_cap"
size_mib=$capped_mib
make_source "$size_mib"
export ZYR_KNOWN_HOSTS=$KNOWN_HOSTS
capped_job=$(sftp_job pull-source "$work/pulled" "$PORT")
sftp_client=(sftp -q -i "$KEY" -P "$PORT" -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes
  -o UserKnownHostsFile="$KNOWN_HOSTS")
sftp_pull=$(timed no_pull "${sftp_client[@]}" -b "$work/get" "$USER@127.0.0.1")
same "$work/source" "$work/pulled"
zyr_pull=$(timed no_pull "$driver" transfer "$PORT" "$USER" "$KEY" pull-source "$work/pulled")
same "$work/source" "$work/pulled"
agent_pull=$(timed no_pull "$agent" jobs run-now --id "$capped_job")
same "$work/source" "$work/pulled"
echo "file: ${size_mib} MiB from a server that answers each read with at most $read_cap bytes, best of ${repeat}"
line "sftp get" "$sftp_pull" "$sftp_pull"
line "SftpHandler pull" "$zyr_pull" "$sftp_pull"
line "jobs run-now pull" "$agent_pull" "$sftp_pull"
table_timed "SFTP pull, ${size_mib} MiB, reads capped at $read_cap bytes, jobs run-now" "${agent_pull% *}" \
  "${sftp_pull% *}" "OpenSSH sftp get"
table_timed "SFTP pull, ${size_mib} MiB, reads capped at $read_cap bytes, SftpHandler" "${zyr_pull% *}" \
  "${sftp_pull% *}" "OpenSSH sftp get"
