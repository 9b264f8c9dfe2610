#!/bin/bash
# Held connections against ostrel-server: probe latency and memory per connection while N idle
# connections and N slow heads are held (N = 100, 1000, 5000 over loopback source addresses).
#   bench/http_hold.sh [BUILD_DIR] [bench_http_hold flags...]   (default: ./build; build it first)
# SERVER=path/to/ostrel-server measures another build; EXTRA_FLAGS are added to its command line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
server=${SERVER:-$build/ostrel-server}

# Thousands of sockets on each side; the server inherits the limit.
ulimit -n "$(ulimit -Hn)"
state=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  scripts/pg.sh stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
scripts/pg.sh start "$state" --durable >/dev/null
conninfo=$(cat "$state/conninfo")
. bench/start_server.sh
# shellcheck disable=SC2086
start_server "$state" hold "$server" "$conninfo" ${EXTRA_FLAGS:-}
pid=$PID
"$build/bench/bench_http_hold" --port "$PORT" --pid "$pid" "$@"
