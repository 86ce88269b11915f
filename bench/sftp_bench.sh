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
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-256}
repeat=${2:-3}
driver=$(build_driver zyr_sftp_bench)

make_work_folder zyr-sftp-bench
start_fixture "$driver" sshd
export ZYR_KNOWN_HOSTS=$KNOWN_HOSTS

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"
cp "$work/source" "$REMOTE/pull-source"
chmod 0644 "$REMOTE/pull-source"
cat "$work/source" "$REMOTE/pull-source" >/dev/null  # warm the page cache

printf 'put %s pushed\n' "$work/source" >"$work/put"
printf 'get pull-source %s\n' "$work/pulled" >"$work/get"
sftp_client=(sftp -q -i "$KEY" -P "$PORT" -o BatchMode=yes -o IdentitiesOnly=yes
  -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$KNOWN_HOSTS")

no_push() { rm -f "$REMOTE/pushed"; }
no_pull() { rm -f "$work/pulled"; }
same() { cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }; }

echo "file: ${size_mib} MiB over loopback, best of ${repeat}; ratios are ours / OpenSSH sftp"
sftp_push=$(measure no_push : "${sftp_client[@]}" -b "$work/put" "$USER@127.0.0.1")
same "$work/source" "$REMOTE/pushed"
zyr_push=$(measure no_push : "$driver" transfer "$PORT" "$USER" "$KEY" "$work/source" pushed)
same "$work/source" "$REMOTE/pushed"
sftp_pull=$(measure no_pull : "${sftp_client[@]}" -b "$work/get" "$USER@127.0.0.1")
same "$work/source" "$work/pulled"
zyr_pull=$(measure no_pull : "$driver" transfer "$PORT" "$USER" "$KEY" pull-source "$work/pulled")
same "$work/source" "$work/pulled"

report_transfer "sftp put" "$sftp_push" "$sftp_push"
report_transfer "SftpHandler push" "$zyr_push" "$sftp_push"
report_transfer "sftp get" "$sftp_pull" "$sftp_pull"
report_transfer "SftpHandler pull" "$zyr_pull" "$sftp_pull"

table_timed "SFTP push, ${size_mib} MiB" "$zyr_push" "$sftp_push" "OpenSSH sftp put"
table_timed "SFTP pull, ${size_mib} MiB" "$zyr_pull" "$sftp_pull" "OpenSSH sftp get"
