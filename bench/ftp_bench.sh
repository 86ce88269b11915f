#!/usr/bin/env bash
# FTP and FTPS benchmark: an upload of one file of SIZE_MIB MiB to a throw-away
# vsftpd, by `curl -T` (with --ssl-reqd for FTPS), by FtpHandler alone (the
# bench driver) and end to end by `zyr-agent-cli jobs run-now` of a stored job
# (process start, store, executor, handler, the run's record). Each contender
# runs over loopback and over a relay that adds a round trip of 2 × DELAY_MS
# to the control connection and to every data connection. Prints the best
# wall time of REPEAT runs of each, its ratio to curl's and its peak resident
# memory, with the load average beside each figure. Not a test.
#
# Every client sends the whole file through one data connection, plain or
# TLS. vsftpd serves them because curl opens its data-channel TLS handshake
# before pyftpdlib expects it. Sessions are anonymous: a stored job keeps no
# password.
#
# The server's folder is on a tmpfs (/dev/shm). On loopback the server shares
# the machine with the agent, and the agent's run ends in one durable commit of
# its record: on ext4 (data=ordered) that flush also writes out the file the
# server has just received, a cost of the benchmark's topology that a real
# server, on its own disk, never puts on the agent. curl records nothing.
# FTP_BENCH_SERVER_TMPDIR names another folder for the server (the agent's
# disk, /tmp, shows that cost).
#
# Usage: bench/ftp_bench.sh [SIZE_MIB (default 64)] [REPEAT (default 5)] [DELAY_MS (default 25)]
# Root only (vsftpd). Builds its driver and the agent in the Release tree first
# (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-64}
repeat=${2:-5}
relay_delay_ms=${3:-25}
[ "$(id -u)" -eq 0 ] || { echo "ftp_bench.sh needs root: vsftpd runs sessions as another account" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "ftp_bench.sh needs sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }
driver=$(build_driver zyr_ftp_bench)

make_work_folder zyr-ftp-bench
use_agent_home
server_tmp=${FTP_BENCH_SERVER_TMPDIR:-/dev/shm}
[ -d "$server_tmp" ] && [ -w "$server_tmp" ] || server_tmp=${TMPDIR:-/tmp}
TMPDIR=$server_tmp start_fixture "$driver" vsftpd
export SSL_CERT_FILE=$FTP_CA ZYR_LOG=error
remote=${FTP_REMOTE_DIR}uploaded

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"
cat "$work/source" >/dev/null  # warm the page cache

# Each run starts without the previous upload and must leave a true copy.
no_upload() { rm -f "$FTP_ROOT/uploaded"; }
uploaded_same() {
  cmp -s "$work/source" "$FTP_ROOT/uploaded" || { echo "the upload differs from its source: $*" >&2; return 1; }
}

# A stored job uploading the source with PROTOCOL to HOST:PORT, without
# retries; prints its id. `jobs create` takes no connection fields, so they
# are written into the job's row.
ftp_job() {  # protocol, host, port
  local id
  id=$(create_job -s "$work/source" -d "$remote" -p "$1" --max-retries 0)
  sqlite3 "$XDG_DATA_HOME/zyr-agent/agent.db" \
    "UPDATE jobs SET host = '$2', port = $3, username = '$FTP_USER' WHERE id = '$id'"
  echo "$id"
}

report() {  # name, "elapsed rss", reference "elapsed rss"
  printf '%s  load %s\n' "$(report_transfer "$@")" "$(load_average)"
}

# curl, FtpHandler and `jobs run-now`, plain and TLS, against HOST:PORT; the
# figures' rows are named after LINK.
run_contenders() {  # host, port, link
  local host=$1 port=$2 link=$3 tls curl_time driver_time agent_time
  local plain_job tls_job
  plain_job=$(ftp_job ftp "$host" "$port")
  tls_job=$(ftp_job ftps "$host" "$port")
  local curl_upload=(curl -sS --user "$FTP_USER:$FTP_PASSWORD" -T "$work/source" "ftp://$host:$port/$remote")
  for tls in no yes; do
    local protocol=ftp job=$plain_job curl_tls=() name=FTP reference="curl -T"
    if [ "$tls" = yes ]; then
      protocol=ftps job=$tls_job curl_tls=(--ssl-reqd --cacert "$FTP_CA") name=FTPS reference="curl -T --ssl-reqd"
    fi
    curl_time=$(measure no_upload uploaded_same "${curl_upload[@]}" "${curl_tls[@]}")
    driver_time=$(measure no_upload uploaded_same "$driver" upload "$protocol" "$host" "$port" "$FTP_USER" \
      "$FTP_PASSWORD" "$work/source" "$remote")
    agent_time=$(measure no_upload uploaded_same "$agent" jobs run-now --id "$job")
    report "$reference" "$curl_time" "$curl_time"
    report "FtpHandler $protocol" "$driver_time" "$curl_time"
    report "jobs run-now $protocol" "$agent_time" "$curl_time"
    table_timed "$name upload, ${size_mib} MiB, $link, FtpHandler" "$driver_time" "$curl_time" "$reference"
    table_timed "$name upload, ${size_mib} MiB, $link, jobs run-now" "$agent_time" "$curl_time" "$reference"
  done
}

echo "file: ${size_mib} MiB, best of ${repeat}, vsftpd on loopback, its folder in $server_tmp"
run_contenders 127.0.0.1 "$FTP_PORT" loopback

# The long link: the relay listens on 127.0.0.2, on a port of its own for
# the control connection and on the server's passive port for the data
# connections, which clients open to the control connection's address.
start_delay_relay "$FTP_PORT" "$relay_delay_ms" --address 127.0.0.2 --same-port "$FTP_PASSIVE_PORT"

echo "file: ${size_mib} MiB, best of ${repeat}, over a $((2 * relay_delay_ms)) ms round trip"
run_contenders 127.0.0.2 "$relay_port" "$((2 * relay_delay_ms)) ms round trip"
