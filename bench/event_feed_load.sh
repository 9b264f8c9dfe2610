#!/bin/bash
# Send-to-delivery latency and throughput of the event feed at 10 and 100 listeners, on a durable
# cluster with ostrel-server started by the driver.
#   bench/event_feed_load.sh [BUILD_DIR] [driver flags...]   (default: ./build; build it first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

state=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
trap 'scripts/pg.sh stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
scripts/pg.sh start "$state" --durable >/dev/null
OSTREL_BENCH_PG=$(cat "$state/conninfo") "$build/bench/bench_event_feed_load" "$@"
