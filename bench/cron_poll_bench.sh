#!/usr/bin/env bash
# Cron poll benchmark: the cron scheduler's poll over stores of 1 000, 10 000
# and 100 000 jobs, each job enabled with its next run years ahead (yearly
# schedules of the years 2090-2099, their next runs stored), so that nothing is
# due. The driver runs the scheduler's poll itself (load_due_jobs with the
# cache the scheduler keeps between polls) POLLS times and reports the CPU
# seconds of the first poll (every schedule parsed) and of the last one; the
# agent (`start`, unregistered, in a home of its own over the same store) is
# read for its peak resident memory SETTLE seconds after its first poll. A
# store of 100 000 every-minute jobs whose stored next runs lie years ahead
# stands for a clock that stepped back: its first poll reschedules them all, in
# one transaction with one log line. Then `jobs list` over 100 000 jobs, beside
# sqlite3 printing the same rows (bench/listing_bench.sh). Goals: a poll at
# 100 000 jobs under 0.5 CPU-s, the agent's peak under 32 MiB. Not a test.
#
# Usage: bench/cron_poll_bench.sh [POLLS (default 3)] [SETTLE seconds (default 5)]
# Builds the agent and its driver in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

polls=${1:-3}
settle=${2:-5}
command -v sqlite3 >/dev/null || { echo "cron_poll_bench.sh needs sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }
driver=$(build_driver zyr_cron_poll_bench)
cmake --build build/release --target zyr-agent-cli -j "$(nproc)" >/dev/null
agent="$PWD/build/release/zyr-agent-cli"
cpu_goal=0.5
memory_goal_kib=$((32 * 1024))

make_work_folder zyr-cron-poll-bench
agent_pid=""
stop_agent() {
  if [ -n "$agent_pid" ]; then
    kill -INT "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  agent_pid=""
}
trap 'stop_agent; cleanup_work_folder' EXIT

# The agent's commands in the home folder HOME_DIR, with nothing inherited.
in_home() {  # home, command...
  local home=$1
  shift
  env -i HOME="$home" PATH=/usr/bin:/bin NO_COLOR=1 ZYR_RELEASE_INFO_URL=http://127.0.0.1:1/release-info.json "$@"
}

# Makes the home NAME with a migrated store of COUNT jobs; SCHEDULE and
# NEXT_RUN are SQL expressions of the row number i.
make_store() {  # name, count, schedule, next run
  local home="$work/$1"
  mkdir -p "$home/.config/zyr-agent"
  cat >"$home/.config/zyr-agent/config.toml" <<EOF
dashboard_url = "http://127.0.0.1:1"
api_key = "zyrpk_0123456789abcdef"
app_version = "0.6.1"
log_level = "info"
receiver_port = $(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
EOF
  in_home "$home" "$agent" jobs create --source /bench/seed --destination /bench/seed.out --schedule oneshot >/dev/null 2>&1
  sqlite3 "$home/.local/share/zyr-agent/agent.db" <<SQL
DELETE FROM jobs;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $2 - 1)
INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, last_run_at,
                  next_run_at, max_retries, retry_backoff_ms)
SELECT printf('%08x-4a1b-4c2d-8e3f-%012x', i * 2654435761 % 4294967296, i), printf('nightly-backup-%d', i),
       $3, printf('/srv/in/%d.csv', i), printf('/backup/%d.csv', i), 'local', 1,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i * 61, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i * 60, 'unixepoch'), $4, 3, 1000
FROM n;
SQL
  echo "$home/.local/share/zyr-agent/agent.db"
}

# The agent's peak resident memory (KiB) SETTLE seconds after it started its
# cron task in HOME; its output is kept in HOME/out.
agent_peak() {  # home
  # Not through in_home: $! must be the agent itself, for the signal that stops it.
  env -i HOME="$1" PATH=/usr/bin:/bin NO_COLOR=1 ZYR_RELEASE_INFO_URL=http://127.0.0.1:1/release-info.json \
    "$agent" start >"$1/out" 2>&1 </dev/null &
  agent_pid=$!
  for _ in $(seq 300); do
    grep -qF "Starting cron scheduler" "$1/out" && break
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent did not start:" >&2; cat "$1/out" >&2; exit 1; }
    sleep 0.1
  done
  sleep "$settle"
  awk '$1 == "VmHWM:" { print $2 }' "/proc/$agent_pid/status"
  stop_agent
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "cron poll over stored jobs, nothing due: CPU seconds of the first of $polls polls and of the last; the agent's peak $settle s after its first poll"
for count in 1000 10000 100000; do
  database=$(make_store "jobs-$count" "$count" "printf('0 0 1 1 * %d', 2090 + i % 10)" \
    "printf('%d-01-01T00:00:00+00:00', 2090 + i % 10)")
  "$driver" poll "$database" "$polls" >"$work/poll-$count" 2>"$work/poll-$count.log"
  first=$(head -n 1 "$work/poll-$count" | cut -d ' ' -f 1)
  last=$(sed -n "${polls}p" "$work/poll-$count" | cut -d ' ' -f 1)
  due=$(sed -n "${polls}p" "$work/poll-$count" | cut -d ' ' -f 2)
  [ "$due" -eq 0 ] || { echo "$due jobs came out due" >&2; exit 1; }
  peak=$(agent_peak "$work/jobs-$count")
  printf '%7d jobs: first poll %s CPU-s, later poll %s CPU-s, driver peak %s MiB, agent peak %s MiB (load %s)\n' \
    "$count" "$first" "$last" "$(mib "$(sed -n 's/^peak //p' "$work/poll-$count")")" "$(mib "$peak")" "$(load_average)"
  table_row "cron poll, $count jobs (first poll $first CPU-s)" "$last CPU-s" "$cpu_goal CPU-s (goal at 100000 jobs)" \
    "$(ratio "$last" "$cpu_goal")" "$(mib "$peak") MiB"
  table_row "idle agent peak RSS, $count jobs" "$(mib "$peak") MiB" "32 MiB (goal at 100000 jobs)" \
    "$(ratio "$peak" "$memory_goal_kib")" "$(mib "$peak") MiB"
done

count=100000
database=$(make_store stepped-back "$count" "'* * * * *'" "'2099-01-01T00:00:00+00:00'")
"$driver" poll "$database" "$polls" >"$work/poll-stepped" 2>"$work/poll-stepped.log"
first=$(head -n 1 "$work/poll-stepped" | cut -d ' ' -f 1)
last=$(sed -n "${polls}p" "$work/poll-stepped" | cut -d ' ' -f 1)
lines=$(grep -c "rescheduled" "$work/poll-stepped.log" || true)
moved=$(sqlite3 "$database" "SELECT count(*) FROM jobs WHERE next_run_at < '2099'")
[ "$moved" -eq "$count" ] || { echo "$moved of $count jobs were rescheduled" >&2; exit 1; }
# The agent meets the same store as the driver did, before its first poll.
sqlite3 "$database" "UPDATE jobs SET next_run_at = '2099-01-01T00:00:00+00:00'"
peak=$(agent_peak "$work/stepped-back")
agent_lines=$(grep -c "rescheduled" "$work/stepped-back/out" || true)
[ "$agent_lines" -eq 1 ] || { echo "the agent logged $agent_lines rescheduling lines" >&2; exit 1; }
printf '%7d jobs after a clock step back: the rescheduling poll %s CPU-s with %s log line(s), the next %s CPU-s; agent peak %s MiB (load %s)\n' \
  "$count" "$first" "$lines" "$last" "$(mib "$peak")" "$(load_average)"
table_row "cron poll after a clock step back, $count jobs rescheduled" "$first CPU-s, $lines line(s)" \
  "$cpu_goal CPU-s (goal), 1 line" "$(ratio "$first" "$cpu_goal")" "$(mib "$peak") MiB"

bash bench/listing_bench.sh 100000 3
