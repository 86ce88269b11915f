#!/usr/bin/env bash
# The agent's main job on its embedded defaults: installs what is missing, builds the
# Release binary, then configures the agent in a throw-away home folder and shows its status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target zyr-agent-cli
agent="$PWD/build/release/zyr-agent-cli"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME

set -x
"$agent" configure --api-key zyrpk_0123456789abcdef --enable-telemetry false
"$agent" status
