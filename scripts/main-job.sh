#!/usr/bin/env bash
# The agent's main job on its embedded defaults: installs what is missing, builds the
# Release binary, then, in a throw-away home folder, configures the agent, creates a
# local-copy job, runs it now and lists jobs and transfers from the SQLite store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target zyr-agent-cli
agent="$PWD/build/release/zyr-agent-cli"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" ZYR_LOG=warn
unset XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$HOME/data/in" "$HOME/data/out"
echo "hello from zyr-agent-cli" > "$HOME/data/in/report.txt"

set -x
"$agent" configure --api-key zyrpk_0123456789abcdef --enable-telemetry false
"$agent" status
created=$("$agent" jobs create --name nightly-copy --source "$HOME/data/in/report.txt" \
  --destination "$HOME/data/out/report.txt" --schedule "0 2 * * *" --enabled)
echo "$created"
job_id=$(sed -n 's/.*created with ID: //p' <<<"$created")
"$agent" jobs run-now --id "$job_id"
"$agent" jobs list
"$agent" list-transfers
cmp "$HOME/data/in/report.txt" "$HOME/data/out/report.txt"
