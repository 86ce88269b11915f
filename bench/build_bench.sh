#!/usr/bin/env bash
# Build-time benchmark: a clean Release build of the binary alone (tests off)
# in a throw-away build folder, then the rebuild after a change to each of
# FILES (a touch: the same recompilation as a one-line edit, without editing
# the tree). Prints the wall time of each beside its goal (60 s clean, 12 s a
# rebuild), the CPU time of the clean build (user + sys, which the machine's
# load changes far less than the wall time), the slowest objects and the load
# average beside each figure. Not a test.
#
# Usage: bench/build_bench.sh [FILES... (default: the slowest object, and
#        src/util/text.cpp src/jobs/executor.cpp src/net/websocket_upgrade.cpp)]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

make_work_folder zyr-build-bench
build=$work/build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYR_BUILD_TESTS=OFF >/dev/null

timed_build() {  # prints "wall cpu"
  /usr/bin/time -f '%e %U %S' -o "$work/time" cmake --build "$build" --target zyr-agent-cli -j "$(nproc)" >/dev/null
  awk '{ printf "%.1f %.1f\n", $1, $2 + $3 }' "$work/time"
}

read -r wall cpu <<<"$(timed_build)"
load=$(load_average)
printf '%-44s %7.1f s  (goal 60 s)  CPU %7.1f s  load %s\n' "clean Release build of the binary" "$wall" "$cpu" "$load"
table_row "clean Release build of the binary, CPU ${cpu} s (load $load)" "$wall s" "60 s (goal)" \
  "$(ratio "$wall" 60)" "-"

# The slowest objects of the clean build, from Ninja's log (start and end in ms).
slowest=$(awk 'NR > 1 { t[$4] = $2 - $1 } END { for (o in t) print t[o], o }' "$build/.ninja_log" | sort -rn | head -n 8)
echo "slowest objects (ms):"
awk '{ print "  " $0 }' <<<"$slowest"

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  first=$(echo "$slowest" | awk '$2 ~ /\.cpp\.o$/ { print $2; exit }' | sed -E 's#.*\.dir/(.*)\.o$#src/\1#')
  files=("$first" src/util/text.cpp src/jobs/executor.cpp src/net/websocket_upgrade.cpp)
fi
for file in "${files[@]}"; do
  touch "$file"
  read -r wall cpu <<<"$(timed_build)"
  printf '%-44s %7.1f s  (goal 12 s)  load %s\n' "rebuild after a change to $file" "$wall" "$(load_average)"
  table_row "rebuild of the binary after a change to $file" "$wall s" "12 s (goal)" "$(ratio "$wall" 12)" "-"
done
