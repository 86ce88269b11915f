#!/usr/bin/env bash
# Job listing benchmark: `zyr-agent-cli jobs list` over JOBS jobs against
# `sqlite3 agent.db 'select * from jobs order by created_at desc'` printing the
# same rows. A throw-away HOME holds the agent's own database (made and
# migrated by one `jobs create`), filled with jobs of varied shapes (schedules,
# long names, cut paths, remote fields, hooks, exclusion patterns, run times,
# equal creation times). Prints the best wall time of REPEAT runs of each, the
# ratio of ours to sqlite3's (lower is better) and each one's peak resident
# memory, and the ratio of the peaks.
#
# Usage: bench/listing_bench.sh [JOBS (default 10000)] [REPEAT (default 10)]
# Builds the agent in the Release tree first (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh

jobs=${1:-10000}
repeat=${2:-10}
command -v sqlite3 >/dev/null || { echo "listing_bench.sh needs sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }
build_driver zyr-agent-cli >/dev/null
agent=$PWD/build/release/zyr-agent-cli

make_work_folder zyr-listing-bench
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"
database=$XDG_DATA_HOME/zyr-agent/agent.db

"$agent" jobs create --source /bench/seed --destination /bench/seed.out --schedule oneshot >/dev/null
sqlite3 "$database" <<SQL
DELETE FROM jobs;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $jobs - 1)
INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, last_run_at,
                  next_run_at, encryption_enabled, server_job_id, max_retries, retry_backoff_ms, hooks,
                  max_bandwidth_mbps, host, port, username, private_key_path, exclude_patterns)
SELECT printf('%08x-4a1b-4c2d-8e3f-%012x', i * 2654435761 % 4294967296, i),
       CASE i % 4 WHEN 0 THEN printf('nightly-backup-%d', i)
                  WHEN 1 THEN printf('job-%08x', i)
                  WHEN 2 THEN printf('copy the invoices of branch %d to the archive', i)
                  ELSE printf('sync-%d', i) END,
       CASE i % 5 WHEN 0 THEN 'oneshot' WHEN 1 THEN '0 2 * * *' WHEN 2 THEN '*/15 * * * * *'
                  WHEN 3 THEN '0 0 12 * * MON-FRI 2030' ELSE '30 4 1 * *' END,
       CASE i % 3 WHEN 0 THEN printf('/srv/in/%d.csv', i)
                  WHEN 1 THEN printf('/srv/data/very/deep/folder/structure/file-%d.dat', i)
                  ELSE printf('/srv/données/été/rapport-%d.pdf', i) END,
       CASE i % 2 WHEN 0 THEN printf('/backup/%d.csv', i)
                  ELSE printf('/mnt/remote/archive/%d/with/a/long/destination/path.dat', i) END,
       CASE i % 6 WHEN 0 THEN 'local' WHEN 1 THEN 'sftp' WHEN 2 THEN 'ftp' WHEN 3 THEN 'ftps'
                  WHEN 4 THEN 'bridge' ELSE 'file' END,
       i % 3 != 0,
       -- pairs of jobs share a creation time; every fourth time has a fraction
       strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + (i / 2) * 61, 'unixepoch')
         || CASE WHEN i % 8 < 2 THEN '.125' ELSE '' END || '+00:00',
       CASE WHEN i % 4 = 1 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i * 60, 'unixepoch') END,
       CASE WHEN i % 5 != 0 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 1798761600 + i * 60, 'unixepoch') END,
       i % 7 = 0,
       CASE WHEN i % 3 = 2 THEN printf('srv-%d', i) END,
       i % 6, 1000 * (1 + i % 4),
       CASE WHEN i % 7 = 3 THEN '{"pre_transfer":"echo start","post_transfer":null,"on_failure":"logger failed"}' END,
       (i % 5) * 100,
       CASE WHEN i % 6 BETWEEN 1 AND 4 THEN printf('host-%d.example.net', i % 50) END,
       CASE WHEN i % 6 BETWEEN 1 AND 4 THEN 22 + i % 3 END,
       CASE WHEN i % 6 BETWEEN 1 AND 4 THEN 'transfer' END,
       CASE WHEN i % 6 = 1 THEN '/home/transfer/.ssh/id_ed25519' END,
       CASE WHEN i % 5 = 2 THEN '["*.tmp","*.part","cache/**"]' END
FROM n;
SQL

# The agent must list every job: its title counts them, and each one has a row.
listed() {  # agent command
  "$@" >"$work/listing" 2>&1 || return 1
  grep -qx "Scheduled Jobs ($jobs/$jobs):" "$work/listing" || { echo "the agent did not list $jobs jobs" >&2; return 1; }
  local rows
  rows=$(grep -cE '^(Enabled|Disabled) ' "$work/listing")
  [ "$rows" -eq "$jobs" ] || { echo "the agent printed $rows rows, not $jobs" >&2; return 1; }
}
listed "$agent" jobs list
[ "$(sqlite3 "$database" 'select count(*) from jobs')" -eq "$jobs" ] || { echo "sqlite3 lost jobs" >&2; exit 1; }

# The two contenders take turns, one run each, so that a change in the
# machine's load during the benchmark weighs on both alike.
echo "jobs list over ${jobs} jobs, best of ${repeat} runs in turn"
sqlite_result="" agent_result=""
for _ in $(seq "$repeat"); do
  sqlite_result=$(faster "$(repeat=1 measure : : sqlite3 "$database" 'select * from jobs order by created_at desc')" "$sqlite_result")
  agent_result=$(faster "$(repeat=1 measure : : "$agent" jobs list)" "$agent_result")
done

report_time "sqlite3 select" "$sqlite_result" "$sqlite_result"
report_time "zyr-agent-cli jobs list" "$agent_result" "$sqlite_result"
table_timed "jobs list, ${jobs} jobs" "$agent_result" "$sqlite_result" sqlite3
agent_peak=${agent_result#* } sqlite_peak=${sqlite_result#* }
table_row "jobs list peak RSS, ${jobs} jobs" "$(awk -v k="$agent_peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')" \
  "$(awk -v k="$sqlite_peak" 'BEGIN { printf "%.1f MiB (sqlite3)", k / 1024 }')" "$(ratio "$agent_peak" "$sqlite_peak")" \
  "$(awk -v k="$agent_peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
