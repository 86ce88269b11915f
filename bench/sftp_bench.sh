#!/usr/bin/env bash
# SFTP benchmark: a push and a pull of one file of SIZE_MIB MiB over loopback,
# then of DELAYED_MIB MiB through a relay of our own on 127.0.0.1 that delays
# each chunk by 25 ms per direction (a 50 ms round trip), through SftpHandler
# and through OpenSSH's sftp client, against the same throw-away sshd. Prints
# the best wall time of REPEAT runs of each, the ratio of ours to sftp's, and
# each client's peak resident memory. Not a test.
#
# Usage: bench/sftp_bench.sh [SIZE_MIB (default 256)] [REPEAT (default 3)] [DELAYED_MIB (default 8)]
# Builds its driver in the Release tree first (build/release). As root the server
# logs in the tests' dedicated account; otherwise the current user.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-256}
repeat=${2:-3}
delayed_mib=${3:-8}
relay_delay_ms=25
driver=$(build_driver zyr_sftp_bench)

make_work_folder zyr-sftp-bench
start_fixture "$driver" sshd

printf 'put %s pushed\n' "$work/source" >"$work/put"
printf 'get pull-source %s\n' "$work/pulled" >"$work/get"

no_push() { rm -f "$REMOTE/pushed"; }
no_pull() { rm -f "$work/pulled"; }
same() { cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }; }

# One push and one pull of `source` through each client on port $1 with the
# known-hosts file $2; sets sftp_push, zyr_push, sftp_pull and zyr_pull.
run_contenders() {  # port, known-hosts file
  local sftp_client=(sftp -q -i "$KEY" -P "$1" -o BatchMode=yes -o IdentitiesOnly=yes
    -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$2")
  export ZYR_KNOWN_HOSTS=$2
  sftp_push=$(measure no_push : "${sftp_client[@]}" -b "$work/put" "$USER@127.0.0.1")
  same "$work/source" "$REMOTE/pushed"
  zyr_push=$(measure no_push : "$driver" transfer "$1" "$USER" "$KEY" "$work/source" pushed)
  same "$work/source" "$REMOTE/pushed"
  sftp_pull=$(measure no_pull : "${sftp_client[@]}" -b "$work/get" "$USER@127.0.0.1")
  same "$work/source" "$work/pulled"
  zyr_pull=$(measure no_pull : "$driver" transfer "$1" "$USER" "$KEY" pull-source "$work/pulled")
  same "$work/source" "$work/pulled"
}

report_contenders() {  # what the figures are, the table's name for the run
  echo "$1; ratios are ours / OpenSSH sftp"
  report_transfer "sftp put" "$sftp_push" "$sftp_push"
  report_transfer "SftpHandler push" "$zyr_push" "$sftp_push"
  report_transfer "sftp get" "$sftp_pull" "$sftp_pull"
  report_transfer "SftpHandler pull" "$zyr_pull" "$sftp_pull"
  table_timed "SFTP push, $2" "$zyr_push" "$sftp_push" "OpenSSH sftp put"
  table_timed "SFTP pull, $2" "$zyr_pull" "$sftp_pull" "OpenSSH sftp get"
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
/usr/bin/python3 bench/delay_relay.py "$PORT" "$relay_delay_ms" "$work/relay_port" &
relay_pid=$!
trap 'kill -TERM "$relay_pid" 2>/dev/null || true; cleanup_work_folder' EXIT
for _ in $(seq 100); do
  [ -f "$work/relay_port" ] && break
  sleep 0.1
done
[ -f "$work/relay_port" ] || { echo "the delay relay did not start" >&2; exit 1; }
relay_port=$(cat "$work/relay_port")
sed "s/^\[127.0.0.1\]:$PORT /[127.0.0.1]:$relay_port /" "$KNOWN_HOSTS" >"$work/relay_known_hosts"

size_mib=$delayed_mib
make_source "$size_mib"
run_contenders "$relay_port" "$work/relay_known_hosts"
report_contenders "file: ${size_mib} MiB over a $((2 * relay_delay_ms)) ms round trip, best of ${repeat}" \
  "${size_mib} MiB, $((2 * relay_delay_ms)) ms round trip"
