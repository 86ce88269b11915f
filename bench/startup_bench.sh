#!/usr/bin/env bash
# Start-up benchmark: `zyr-agent-cli --help` and `zyr-agent-cli status` against
# a bare C++ program (`int main() {}`) linked against the same shared libraries
# as the agent (those `ldd` lists, less the C and C++ runtimes), so that both
# pay the same dynamic loading and library initialisers. Prints the best wall
# time of REPEAT runs of each, the ratio of ours to the bare program's (lower
# is better) and each one's peak resident memory.
#
# Usage: bench/startup_bench.sh [REPEAT (default 30)]
# Builds the agent in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

repeat=${1:-30}
build_driver zyr-agent-cli >/dev/null
agent=$PWD/build/release/zyr-agent-cli

make_work_folder zyr-startup-bench
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$XDG_CONFIG_HOME/zyr-agent"
printf 'app_version = "1.0.0"\ndashboard_url = "https://dashboard.example"\napi_key = "zyrpk_0123456789abcdef"\ntelemetry_enabled = true\n' \
  >"$XDG_CONFIG_HOME/zyr-agent/config.toml"

# The agent's shared libraries by path, less the ones every C++ program loads.
libraries=$(ldd "$agent" | awk '$3 ~ /^\// { print $3 }' |
  grep -Ev '/(libc|libm|libstdc\+\+|libgcc_s)\.so' || true)
echo 'int main() {}' >"$work/bare.cpp"
# shellcheck disable=SC2086 # one argument per library
g++ -O2 -o "$work/bare" "$work/bare.cpp" -Wl,--no-as-needed $libraries
for library in $libraries; do
  ldd "$work/bare" | grep -qF "$library" || { echo "the bare program does not load $library" >&2; exit 1; }
done

"$agent" --help | grep -q '^Usage: ' || { echo "--help printed no usage" >&2; exit 1; }
[ "$("$agent" status | head -n 1)" = "ZYR Agent Status" ] || { echo "status printed no status" >&2; exit 1; }

# The contenders take turns, one run each, so that a change in the machine's
# load during the benchmark weighs on all alike.
# shellcheck disable=SC2086 # word splitting wanted
echo "start-up, best of ${repeat} runs in turn; bare program linked against:" $(for l in $libraries; do basename "$l"; done)
bare_result="" help_result="" status_result=""
for _ in $(seq "$repeat"); do
  bare_result=$(faster "$(repeat=1 measure : : "$work/bare")" "$bare_result")
  help_result=$(faster "$(repeat=1 measure : : "$agent" --help)" "$help_result")
  status_result=$(faster "$(repeat=1 measure : : "$agent" status)" "$status_result")
done

report_time "bare program" "$bare_result" "$bare_result"
report_time "zyr-agent-cli --help" "$help_result" "$bare_result"
report_time "zyr-agent-cli status" "$status_result" "$bare_result"

table_timed "start-up, --help" "$help_result" "$bare_result" "bare program"
table_timed "start-up, status" "$status_result" "$bare_result" "bare program"
