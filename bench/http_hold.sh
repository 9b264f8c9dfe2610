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
psql "$conninfo dbname=postgres" -qc "CREATE DATABASE hold" >/dev/null

# shellcheck disable=SC2086
"$server" --listen 127.0.0.1:0 --database-url "$conninfo dbname=hold" ${EXTRA_FLAGS:-} \
  >"$state/server.out" 2>"$state/server.err" &
pid=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$state/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on http:\/\/[^:]*:\([0-9]*\).*/\1/p' "$state/server.out" | head -1)
[ -n "$port" ] || { echo "the server did not start" >&2; cat "$state/server.err" >&2; exit 1; }
"$build/bench/bench_http_hold" --port "$port" --pid "$pid" "$@"
