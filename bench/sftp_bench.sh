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
# Last, a pull of CAPPED_MIB MiB from the tests' paramiko server, which answers
# each read with at most 10000 bytes, by sftp get and by ours.
#
# Usage: bench/sftp_bench.sh [SIZE_MIB (default 256)] [REPEAT (default 3)] [DELAYED_MIB (default 64)]
#        [CAPPED_MIB (default 16)]
# Builds its driver and the agent in the Release tree first (build/release). As
# root the server logs in the tests' dedicated account; otherwise the current user.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-256}
repeat=${2:-3}
delayed_mib=${3:-64}
capped_mib=${4:-16}
read_cap=10000
relay_delay_ms=25
command -v sqlite3 >/dev/null || { echo "sftp_bench.sh needs sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }
driver=$(build_driver zyr_sftp_bench)

make_work_folder zyr-sftp-bench
start_fixture "$driver" sshd
use_agent_home
database=$XDG_DATA_HOME/zyr-agent/agent.db

printf 'put %s pushed\n' "$work/source" >"$work/put"
printf 'get pull-source %s\n' "$work/pulled" >"$work/get"

no_push() { rm -f "$REMOTE/pushed"; }
no_pull() { rm -f "$work/pulled"; }
same() { cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }; }

# A stored SFTP job from SOURCE to DESTINATION on the server at PORT, with the
# fixture's user and key; prints its id. `jobs create` takes no connection
# fields, so they go into the store directly.
sftp_job() {  # source, destination, port
  local id
  id=$(create_job --source "$1" --destination "$2" --protocol sftp --max-retries 0)
  sqlite3 "$database" "UPDATE jobs SET host = '127.0.0.1', port = $3, username = '$USER',
    private_key_path = '$KEY' WHERE id = '$id'"
  echo "$id"
}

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
start_fixture "$driver" paramiko "$read_cap"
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
