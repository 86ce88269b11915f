#!/usr/bin/env bash
# FTP and FTPS benchmark: an upload of one file of SIZE_MIB MiB over loopback to
# a throw-away vsftpd, through FtpHandler and through `curl -T` (with
# --ssl-reqd for FTPS). Prints the best wall time of REPEAT runs of each, the
# ratio of ours to curl's, and each client's peak resident memory. Not a test.
#
# Both clients send the whole file through one data connection, plain or TLS.
# vsftpd serves both because curl opens its data-channel TLS handshake before
# pyftpdlib expects it.
#
# Usage: bench/ftp_bench.sh [SIZE_MIB (default 64)] [REPEAT (default 3)]
# Root only (vsftpd logs in a local account). Builds its driver in the Release
# tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

size_mib=${1:-64}
repeat=${2:-3}
[ "$(id -u)" -eq 0 ] || { echo "ftp_bench.sh needs root: vsftpd logs in a local account" >&2; exit 1; }
driver=$(build_driver zyr_ftp_bench)

make_work_folder zyr-ftp-bench
start_fixture "$driver" vsftpd
export SSL_CERT_FILE=$FTP_CA

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source"
cat "$work/source" >/dev/null  # warm the page cache

# Each run starts without the previous upload and must leave a true copy.
no_upload() { rm -f "$FTP_ROOT/uploaded"; }
uploaded_same() {
  cmp -s "$work/source" "$FTP_ROOT/uploaded" || { echo "the upload differs from its source: $*" >&2; return 1; }
}

curl_upload=(curl -sS --user "$FTP_USER:$FTP_PASSWORD" -T "$work/source" "ftp://localhost:$FTP_PORT/uploaded")

echo "file: ${size_mib} MiB, best of ${repeat}, vsftpd on loopback"
curl_plain=$(measure no_upload uploaded_same "${curl_upload[@]}")
zyr_plain=$(measure no_upload uploaded_same "$driver" upload ftp "$FTP_PORT" "$FTP_USER" "$FTP_PASSWORD" "$work/source" uploaded)
report_transfer "curl -T" "$curl_plain" "$curl_plain"
report_transfer "FtpHandler ftp" "$zyr_plain" "$curl_plain"

curl_tls=$(measure no_upload uploaded_same "${curl_upload[@]}" --ssl-reqd --cacert "$FTP_CA")
zyr_tls=$(measure no_upload uploaded_same "$driver" upload ftps "$FTP_PORT" "$FTP_USER" "$FTP_PASSWORD" "$work/source" uploaded)
report_transfer "curl -T --ssl-reqd" "$curl_tls" "$curl_tls"
report_transfer "FtpHandler ftps" "$zyr_tls" "$curl_tls"

table_timed "FTP upload, ${size_mib} MiB" "$zyr_plain" "$curl_plain" "curl -T"
table_timed "FTPS upload, ${size_mib} MiB" "$zyr_tls" "$curl_tls" "curl -T --ssl-reqd"
