#!/usr/bin/env bash
# Configures and builds one build type into build/<type, lower case>.
# Usage: scripts/build.sh [Sanitize|Release|Debug|RelWithDebInfo] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
type=${1:-Debug}
shift || true
dir="build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
