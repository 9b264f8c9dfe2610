#!/bin/bash
# Message sends per second from 200 clients over 20 workspaces with the default --workers next
# to other settings, one fresh server each, on a durable cluster; fails when the default reached
# less than 90% of the best.
#   bench/send_workers.sh [BUILD_DIR] [driver flags...]   (default: ./build; build it first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

state=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
trap 'scripts/pg.sh stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
scripts/pg.sh start "$state" --durable >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
OSTREL_BENCH_PG=$(cat "$state/conninfo") "$build/bench/bench_send_workers" "$@"
