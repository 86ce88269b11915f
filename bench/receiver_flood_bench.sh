#!/usr/bin/env bash
# Agent receiver under attack: the receiver with the agent's options (the
# driver's serve mode, with push tokens for the honest peer) on a free port,
# and bench/receiver_flood.py holding silent connections or sending wrong
# tokens from other hosts on loopback while an honest peer on 127.0.0.1 pushes
# every 0.2 s. A fresh receiver per scenario. Prints per scenario how many
# honest pushes were served at their one try, the slowest, the attacker's
# tries, the receiver's log lines, and its threads and peak memory at the end.
#
# Usage: bench/receiver_flood_bench.sh [SECONDS per scenario (default 15)]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

seconds=${1:-15}
driver=$(build_driver zyr_receiver_bench)
make_work_folder zyr-receiver-flood

for scenario in silent-one silent-many wrong-tokens; do
  rm -rf "$work/port" "$work/in" && mkdir -p "$work/in"
  NO_COLOR=1 "$driver" serve "$work/port" "$work/in" >"$work/receiver.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do
    [ -f "$work/port" ] && break
    sleep 0.1
  done
  port=$(cat "$work/port")
  load=$(load_average)
  figures=$(/usr/bin/python3 bench/receiver_flood.py "$port" "$scenario" "$seconds")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status")
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  lines=$(grep -c "zyr_agent::agent_receiver" "$work/receiver.log" || true)
  penalties=$(grep -c "refused for" "$work/receiver.log" || true)
  echo "$scenario (load $load): $figures receiver_log_lines=$lines penalty_lines=$penalties threads=$threads peak_kib=$peak"
  served=$(sed -n 's/.*served=\([0-9]*\).*/\1/p' <<<"$figures")
  pushed=$(sed -n 's/.*pushed=\([0-9]*\).*/\1/p' <<<"$figures")
  table_row "receiver under attack ($scenario): honest pushes served (load $load)" "$served of $pushed" \
    "all of them" "$(ratio "$served" "$pushed") (1 = all)" "$(awk -v k="$peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
done
