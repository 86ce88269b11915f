# Shared parts of the benchmark scripts; sourced, not run. Each script sets
# `repeat` (runs per contender) before calling measure, and `size_mib` before
# calling report_transfer.

# Configures the Release tree (build/release, the tree of scripts/build.sh
# Release) and builds only TARGET and what it links, so that a half-finished
# part of the tree elsewhere does not stop a benchmark. Prints the driver's
# absolute path.
build_driver() {  # target
  local build_dir=build/release
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target "$1" -j "$(nproc)" >/dev/null
  echo "$PWD/$build_dir/bench/$1"
}

# Makes the temporary folder `work` (removed on exit, after stopping the
# fixture server that start_fixture started, if any).
make_work_folder() {  # name prefix
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  server_pid=""
  trap cleanup_work_folder EXIT
}

cleanup_work_folder() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Runs `driver MODE FILE OPTIONS...` (MODE serve unless given) in the background
# and waits up to 30 s for it to write FILE (shell assignments describing the
# server), then sources FILE.
start_fixture() {  # driver, name of the server for messages, mode, options...
  "$1" "${3:-serve}" "$work/server" "${@:4}" &
  server_pid=$!
  for _ in $(seq 300); do
    [ -f "$work/server" ] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "the $2 fixture did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -f "$work/server" ] || { echo "the $2 fixture did not report in time" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$work/server"
}

# Best wall time in seconds of `repeat` runs of COMMAND, and the peak RSS (KiB)
# of that run, as "elapsed rss". PREPARE runs before each run and CHECK (given
# COMMAND) after it; `:` for neither. A failing command or check stops the
# benchmark.
measure() {  # prepare, check, command...
  local prepare=$1 check=$2 best="" best_rss="" start end elapsed
  shift 2
  for _ in $(seq "$repeat"); do
    $prepare
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
    end=$EPOCHREALTIME
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    $check "$@" || return 1
    if [ -z "$best" ] || awk -v a="$elapsed" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$elapsed
      best_rss=$(tail -n 1 "$work/rss")
    fi
  done
  echo "$best $best_rss"
}

# The faster of two "elapsed rss" results; the second may be empty.
faster() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (b == "" || x[1] + 0 < y[1] + 0) ? a : b }'; }

# One line for a timed contender: its time, its peak memory and the ratio of
# its time to the reference's.
report_time() {  # name, "elapsed rss", reference "elapsed rss"
  local elapsed=${2% *} rss=${2#* } ref=${3% *}
  printf '%-28s %8.4f s  %8d KiB  time ratio %s\n' "$1" "$elapsed" "$rss" "$(ratio "$elapsed" "$ref")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# One line for a transfer of `size_mib` MiB: time, throughput, peak memory and
# both ratios to the reference.
report_transfer() {  # name, "elapsed rss", reference "elapsed rss"
  local elapsed=${2% *} rss=${2#* } ref=${3% *} ref_rss=${3#* }
  printf '%-24s %8.3f s  %8.1f MiB/s  %8d KiB  time ratio %s  memory ratio %s\n' "$1" "$elapsed" \
    "$(awk -v s="$size_mib" -v t="$elapsed" 'BEGIN { print (t > 0 ? s / t : 0) }')" "$rss" \
    "$(ratio "$elapsed" "$ref")" "$(ratio "$rss" "$ref_rss")"
}

# Appends one row to the table file that bench/all.sh collects (BENCH_TABLE), if
# any: figure, ours, reference, ratio, peak memory of ours. A figure that does
# not say its load average gets the one of now, just after its measurement.
table_row() {  # figure, ours, reference, ratio, peak
  [ -n "${BENCH_TABLE:-}" ] || return 0
  local figure=$1
  [[ $figure == *"(load "* ]] || figure="$figure (load $(load_average))"
  printf '%s\t%s\t%s\t%s\t%s\n' "$figure" "$2" "$3" "$4" "$5" >>"$BENCH_TABLE"
}

# One row for a timed contender against its reference, both "elapsed rss" as
# measure prints them: the seconds of each, ours over the reference's time
# (lower is better) and our peak memory.
table_timed() {  # figure, ours "elapsed rss", reference "elapsed rss", reference's name
  table_row "$1" "${2% *} s" "${3% *} s ($4)" "$(ratio "${2% *}" "${3% *}")" \
    "$(awk -v k="${2#* }" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
}

# Builds the agent (build/release/zyr-agent-cli) into `agent` and gives it a
# fresh home inside `work` (HOME and the XDG folders exported), so that what
# the agent stores lives and dies with the work folder. Call after
# make_work_folder.
use_agent_home() {
  build_driver zyr-agent-cli >/dev/null
  agent=$PWD/build/release/zyr-agent-cli
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
  mkdir -p "$HOME"
}

# Stores a job with `jobs create ARGS...` (schedule oneshot unless ARGS name
# one) and prints its id, for `"$agent" jobs run-now --id ID`.
create_job() {  # jobs create arguments...
  local created
  created=$("$agent" jobs create --schedule oneshot "$@" 2>/dev/null) || { echo "jobs create failed: $*" >&2; return 1; }
  sed -n 's/.* created with ID: //p' <<<"$created"
}

# A stored SFTP job from SOURCE to DESTINATION on the server at PORT (default:
# the running fixture's), with the fixture's user and key; prints its id. `jobs
# create` takes no connection fields, so they go into the store directly.
sftp_job() {  # source, destination[, port]
  local id
  id=$(create_job --source "$1" --destination "$2" --protocol sftp --max-retries 0)
  sqlite3 "$XDG_DATA_HOME/zyr-agent/agent.db" "UPDATE jobs SET host = '127.0.0.1', port = ${3:-$PORT},
    username = '$USER', private_key_path = '$KEY' WHERE id = '$id'"
  echo "$id"
}

# The load average of the last minute, printed beside every figure so that a
# figure taken on a busy machine says so.
load_average() { cut -d ' ' -f 1 /proc/loadavg; }

# Starts bench/delay_relay.py in the background (stopped on exit with the work
# folder) towards 127.0.0.1:TARGET_PORT with DELAY_MS each way, passing the
# relay's own options after them, and waits up to 10 s for its port, which it
# puts in `relay_port`. Not in a command substitution: the relay must outlive it.
start_delay_relay() {  # target port, delay ms, relay options...
  /usr/bin/python3 bench/delay_relay.py "$1" "$2" "$work/relay_port" "${@:3}" </dev/null >&2 &
  relay_pid=$!
  trap 'kill -TERM "$relay_pid" 2>/dev/null || true; cleanup_work_folder' EXIT
  for _ in $(seq 100); do
    [ -f "$work/relay_port" ] && break
    sleep 0.1
  done
  [ -f "$work/relay_port" ] || { echo "the delay relay did not start" >&2; exit 1; }
  relay_port=$(cat "$work/relay_port")
}
