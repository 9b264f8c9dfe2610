#!/bin/bash
# The room panel's snapshot next to one History (limit 100), and the mention search over 1,000
# rooms and agents, on a durable private cluster. Prints the machine's load, the timings and the
# snapshot's cost in History calls, measured apart and in alternating pairs.
#   bench/panel_bench.sh [BUILD_DIR]     (default: ./build; build bench_panel first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

state=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
trap 'scripts/pg.sh stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
scripts/pg.sh start "$state" --durable
admin=$(cat "$state/conninfo")

out="$state/panel.json"
echo "load before: $(uptime)"
OSTREL_BENCH_PG="$admin" "$build/bench/bench_panel" --benchmark_min_time=2 \
  --benchmark_out="$out" --benchmark_out_format=json
echo "load after: $(uptime)"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name):
    b = runs[name]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
snap = ms("Panel/snapshot_50x2000_unread/real_time")
hist = ms("Panel/history_limit_100/real_time")
print(f"snapshot {snap:.2f} ms, history {hist:.2f} ms: snapshot = {snap / hist:.2f} x history")
pairs = runs["Panel/snapshot_then_history_pairs/real_time"]
print(f"in alternating pairs: snapshot {pairs['snapshot_ms']:.2f} ms, history"
      f" {pairs['history_ms']:.2f} ms: snapshot = {pairs['ratio']:.2f} x history"
      f" (median pair {pairs['median_pair_ratio']:.2f} x)")
for name in ("Panel/mentions_1000_empty_query/real_time", "Panel/mentions_1000_last_agent/real_time"):
    print(f"{name.split('/')[1]}: {ms(name):.2f} ms")
PY
