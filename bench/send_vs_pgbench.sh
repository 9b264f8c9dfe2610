#!/bin/bash
# Messages per second through Send against pgbench on the same durable cluster, in one run:
# pgbench runs what a send must at least do, at the same concurrency (1, 8, 32 clients, spread
# over 8 workspace ids): one INSERT committed, then its NOTIFY in a transaction that does not wait
# for the flush, as Send announces its events. Prints both rates and their ratio.
#   bench/send_vs_pgbench.sh [BUILD_DIR]     (default: ./build; build it first)
# With EXPLAIN_OUT=FILE the plans of the history cases' statements, run once more after the
# benchmarks (EXPLAIN (ANALYZE, BUFFERS), as the service runs them), go to FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${PGBENCH_SECONDS:-10}

. bench/lib.sh
start_durable_cluster
admin=$conninfo

out="$state/send.json"
OSTREL_BENCH_PG="$admin" "$build/bench/bench_messages" \
  --benchmark_out="$out" --benchmark_out_format=json ${EXPLAIN_OUT:+--explain}
if [ -n "${EXPLAIN_OUT:-}" ]; then
  copy_plans "$EXPLAIN_OUT"
fi

# The baseline: the smallest transaction a message send must make, on the same cluster.
psql "$admin dbname=ostrel_bench" -q -c \
  "CREATE TABLE pgbench_events (seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
     workspace_id text NOT NULL, payload jsonb NOT NULL)"
cat >"$state/insert_notify.sql" <<'SQL'
\set ws random(1, 8)
INSERT INTO pgbench_events (workspace_id, payload) VALUES ('ws_' || :ws, '{"kind":"message","text":"Status update: the build is green and the release notes are ready for review."}');
SELECT set_config('synchronous_commit', 'off', true), pg_notify('ostrel_events', 'ws_' || :ws);
SQL
declare -A tps
for c in 1 8 32; do
  # Each run starts without the write debt of the one before, as each Send run does.
  psql "$admin dbname=ostrel_bench" -q -c "CHECKPOINT"
  tps[$c]=$(pgbench -n -M prepared -f "$state/insert_notify.sql" -c "$c" -j "$c" -T "$seconds" \
    "$admin dbname=ostrel_bench" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p')
done

echo "load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 - "$out" "${tps[1]}" "${tps[8]}" "${tps[32]}" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
pg = {1: float(sys.argv[2]), 8: float(sys.argv[3]), 32: float(sys.argv[4])}
print("\nSend against pgbench (one INSERT, then one NOTIFY), same cluster:")
print(f"{'senders':>8} {'workspaces':>10} {'Send msg/s':>11} {'pgbench tps':>12} {'ratio':>6}")
for r in runs:
    if not r["name"].startswith("Send/"):
        continue
    ws = int(r["name"].split("workspaces:")[1].split("/")[0])
    threads = int(r["threads"])
    rate = r["items_per_second"]
    print(f"{threads:>8} {ws:>10} {rate:>11.0f} {pg[threads]:>12.0f} {rate / pg[threads]:>6.0%}")
print("\nSend into the channel that holds 100,000 messages (one workspace):")
for r in runs:
    if not r["name"].startswith("SendFull/"):
        continue
    threads = int(r["threads"])
    rate = r["items_per_second"]
    print(f"{threads:>8} {1:>10} {rate:>11.0f} {pg[threads]:>12.0f} {rate / pg[threads]:>6.0%}")
print("\nHistory over 100,000 messages:")
for r in runs:
    if r["name"].startswith("History/"):
        print(f"  {r['name']:<32} {r['real_time']:>9.0f} {r['time_unit']}  rows={r.get('rows', 0):.0f}")
PY
