#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (installed when missing) and runs each for a while.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET=60]. Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DZYR_BUILD_TESTS=OFF >/dev/null
targets=$(cmake --build build/fuzz --target help | sed -n 's/^\([a-z_]*_fuzz\):.*/\1/p')
for t in $targets; do
  cmake --build build/fuzz --target "$t"
  mkdir -p "build/fuzz/corpus/$t"
  "build/fuzz/fuzz/$t" -max_total_time="$seconds" "build/fuzz/corpus/$t"
done
