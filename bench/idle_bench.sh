#!/usr/bin/env bash
# Idle-agent benchmark: `zyr-agent-cli start` left alone on its real periods,
# unregistered (the dashboard URL is a closed loopback port, so registration
# fails and the agent runs on without the dashboard tasks) and registered with
# the tests' fake dashboard (plain HTTP and WebSocket on 127.0.0.1, nothing to
# do), both at once, each in a throw-away home. After SETTLE seconds it counts
# over WINDOW seconds how often the agent's threads were put on a processor
# (wake-ups, from /proc/PID/task/*/schedstat) and then reads the agent's
# resident memory (VmRSS, and its peak VmHWM). Not a test.
#
# What the agent's own timers explain is the reference: unregistered, the cron
# poll every 60 s, the receiver's token clean-up every 300 s and the update
# check every 3600 s; registered, also the heartbeat and the server sync every
# 30 s each. Each timer event does real work (a database poll on a blocking
# thread, an HTTP exchange), which takes a few wake-ups of its own, so the
# ratio ours / reference reads as wake-ups per timer event; a source of
# wake-ups other than the timers would show as a ratio that grows with the
# window. Memory is compared with the 16 MiB goal (ratio ours / 16 MiB).
# The default window is one cron period, two heartbeat and sync periods: a
# shorter one gives a figure that depends on where the window falls on the
# timers' grid.
#
# Usage: bench/idle_bench.sh [WINDOW seconds (default 60)] [SETTLE seconds (default 15)]
# Builds the agent and its driver in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

window=${1:-60}
settle=${2:-15}
driver=$(build_driver zyr_idle_bench)
cmake --build build/release --target zyr-agent-cli -j "$(nproc)" >/dev/null
agent="$PWD/build/release/zyr-agent-cli"
goal_kib=$((16 * 1024))

make_work_folder zyr-idle-bench
agent_pids=()
stop_agents() {
  for pid in "${agent_pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cleanup_work_folder
}
trap stop_agents EXIT
start_fixture "$driver" "fake dashboard"

# A free loopback port for the agent receiver, so that the default 9091 in use
# elsewhere does not leave the receiver out of the measurement.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the agent in the home folder NAME with DASHBOARD_URL and records its
# pid in NAME's file "pid"; its output goes to NAME/out.
start_agent() {  # name, dashboard url
  local home="$work/$1"
  mkdir -p "$home/.config/zyr-agent"
  cat >"$home/.config/zyr-agent/config.toml" <<EOF
dashboard_url = "$2"
api_key = "zyrpk_0123456789abcdef"
app_version = "0.6.1"
bandwidth_limit_mbps = 100
log_level = "info"
receiver_port = $(free_port)
EOF
  # The update checks go to a closed loopback port: nothing leaves the machine.
  env -i HOME="$home" PATH=/usr/bin:/bin NO_COLOR=1 \
    ZYR_RELEASE_INFO_URL=http://127.0.0.1:1/release-info.json \
    "$agent" start >"$home/out" 2>&1 </dev/null &
  agent_pids+=($!)
  echo $! >"$home/pid"
}

wait_started() {  # name, banner
  for _ in $(seq 300); do
    grep -qF "$2" "$work/$1/out" && return 0
    kill -0 "$(cat "$work/$1/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "the $1 agent did not start:" >&2
  cat "$work/$1/out" >&2
  exit 1
}

start_agent unregistered "http://127.0.0.1:1"
start_agent registered "$URL"
wait_started unregistered "ZYR Agent started (unregistered)."
wait_started registered "ZYR Agent started (agent_id=a1)."
grep -q "WS client: connected" "$work/registered/out" || sleep 1
sleep "$settle"

counters=()
for name in unregistered registered; do
  "$driver" wakeups "$(cat "$work/$name/pid")" "$window" >"$work/$name/wakeups" &
  counters+=($!)
done
for pid in "${counters[@]}"; do wait "$pid"; done

memory_kib() {  # name, field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$(cat "$work/$1/pid")/status"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "idle agent on its real periods: ${window} s counted after ${settle} s of settling"
for name in unregistered registered; do
  read -r slices switches seconds <"$work/$name/wakeups"
  if [ "$name" = registered ]; then
    rate_text="1/60 + 1/300 + 1/3600 + 2/30"
    timers="cron 60 s, token clean-up 300 s, update check 3600 s, heartbeat and server sync 30 s"
  else
    rate_text="1/60 + 1/300 + 1/3600"
    timers="cron 60 s, token clean-up 300 s, update check 3600 s"
  fi
  reference=$(awk "BEGIN { printf \"%.4f\", $rate_text }")
  per_second=$(awk -v n="$slices" -v s="$seconds" 'BEGIN { printf "%.2f", n / s }')
  rss=$(memory_kib "$name" VmRSS)
  hwm=$(memory_kib "$name" VmHWM)
  printf '%-13s %6d wake-ups in %s s = %s/s (timer events %s/s: %s), %d context switches; RSS %s MiB, peak %s MiB\n' \
    "$name" "$slices" "$seconds" "$per_second" "$reference" "$timers" "$switches" "$(mib "$rss")" "$(mib "$hwm")"
  table_row "idle agent wake-ups, $name" "$per_second /s" "$reference /s (timers: $timers)" \
    "$(ratio "$per_second" "$reference")" "$(mib "$hwm") MiB"
  table_row "idle agent RSS, $name" "$(mib "$rss") MiB" "16 MiB (goal)" "$(ratio "$rss" "$goal_kib")" \
    "$(mib "$hwm") MiB"
done
