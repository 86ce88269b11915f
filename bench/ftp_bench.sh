#!/usr/bin/env bash
# FTP and FTPS benchmark: an upload of one file of SIZE_MIB MiB over loopback to
# a throw-away vsftpd, through FtpHandler and through `curl -T` (with
# --ssl-reqd for FTPS). Prints the best wall time of REPEAT runs of each, the
# ratio of ours to curl's, and each client's peak resident memory. Not a test.
#
# A plain upload sends one data connection per 8192-byte piece (the handler's
# contract), curl one for the whole file: expect the plain ratio to be large.
# vsftpd serves both because curl opens its data-channel TLS handshake before
# pyftpdlib expects it.
#
# Usage: bench/ftp_bench.sh [SIZE_MIB (default 64)] [REPEAT (default 3)]
# Root only (vsftpd logs in a local account). Builds the Release tree first.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${1:-64}
repeat=${2:-3}
[ "$(id -u)" -eq 0 ] || { echo "ftp_bench.sh needs root: vsftpd logs in a local account" >&2; exit 1; }
build_dir=$(bash scripts/build.sh Release | tail -n 1)
driver="$PWD/$build_dir/bench/zyr_ftp_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/zyr-ftp-bench-XXXXXX")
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
  kill -0 "$server_pid" 2>/dev/null || { echo "the vsftpd fixture did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/server" ] || { echo "the vsftpd fixture did not report in time" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/server"
export SSL_CERT_FILE=$FTP_CA

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"
cat "$work/source" >/dev/null  # warm the page cache

# Best wall time in seconds of `repeat` runs of a command, and the peak RSS
# (KiB) of that run. Each run starts without the previous upload.
measure() {
  local best="" best_rss="" start end elapsed
  for _ in $(seq "$repeat"); do
    rm -f "$FTP_ROOT/uploaded"
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
    end=$EPOCHREALTIME
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    cmp -s "$work/source" "$FTP_ROOT/uploaded" || { echo "the upload differs from its source: $*" >&2; return 1; }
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

curl_upload=(curl -sS --user "$FTP_USER:$FTP_PASSWORD" -T "$work/source" "ftp://localhost:$FTP_PORT/uploaded")

echo "file: ${size_mib} MiB, best of ${repeat}, vsftpd on loopback"
curl_plain=$(measure "${curl_upload[@]}")
zyr_plain=$(measure "$driver" upload ftp "$FTP_PORT" "$FTP_USER" "$FTP_PASSWORD" "$work/source" uploaded)
report "curl -T" "$curl_plain" "$curl_plain"
report "FtpHandler ftp" "$zyr_plain" "$curl_plain"

curl_tls=$(measure "${curl_upload[@]}" --ssl-reqd --cacert "$FTP_CA")
zyr_tls=$(measure "$driver" upload ftps "$FTP_PORT" "$FTP_USER" "$FTP_PASSWORD" "$work/source" uploaded)
report "curl -T --ssl-reqd" "$curl_tls" "$curl_tls"
report "FtpHandler ftps" "$zyr_tls" "$curl_tls"
