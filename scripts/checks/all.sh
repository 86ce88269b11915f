#!/usr/bin/env bash
# Runs every rule check of this folder and fails when one does; each prints
# what broke as file:line.
set -uo pipefail
cd "$(dirname "$0")"
failed=0
for check in *.py; do
  python3 "$check" || failed=1
done
exit "$failed"
