#!/usr/bin/env bash
# Runs every rule check of this folder and fails when one does; each prints
# what broke as file:line. Then the checks' own tests, which plant violations
# in small trees of their own (tests/). Files named _*.py are helpers.
set -uo pipefail
cd "$(dirname "$0")"
failed=0
for check in [!_]*.py; do
  python3 "$check" || failed=1
done
python3 -m unittest discover --quiet -s tests -p 'test_*.py' || failed=1
exit "$failed"
