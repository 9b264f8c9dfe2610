#!/bin/bash
# The server before and after its move to the asynchronous HTTP layer, measured side by side in
# one run: GET /api/v1/me and POST /api/v1/messages round trips (alternating old/new runs), the
# event feed at 100 listeners, and probe latency and memory while connections are held.
#   OLD_SERVER=path/to/old/ostrel-server bench/http_switch.sh [BUILD_DIR]
# Without OLD_SERVER the build of commit 5e4360e is made in a temporary worktree first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
new=$root/$build/ostrel-server
tmp=$(mktemp -d /tmp/ostrel-switch.XXXXXX)
cleanup() {
  if [ -d "$tmp/old" ]; then git -C "$root" worktree remove --force "$tmp/old" >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

old=${OLD_SERVER:-}
if [ -z "$old" ]; then
  echo "building the old server (5e4360e) in $tmp/old"
  git -C "$root" worktree add --detach "$tmp/old" 5e4360e >/dev/null
  (cd "$tmp/old" && ./scripts/build.sh -j4 --target ostrel-server >/dev/null)
  old=$tmp/old/build/ostrel-server
fi
echo "old: $old"
echo "new: $new"
echo "load: $(uptime)"
ulimit -n "$(ulimit -Hn)"

state=$tmp/pg
pids=()
stop_servers() {
  # A stop gets 15 s; a server wedged by held connections is killed.
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_servers; scripts/pg.sh stop "$state" >/dev/null 2>&1 || true; cleanup' EXIT
scripts/pg.sh start "$state" --durable >/dev/null
conninfo=$(cat "$state/conninfo")

# start NAME BINARY: a server on its own database; sets PORT and PID.
. "$root/bench/start_server.sh"
start() {
  start_server "$tmp" "$1" "$2" "$conninfo"
  pids+=("$PID")
}

hold=$root/$build/bench/bench_http_hold

echo
echo "== round trips (fresh connection per request; alternating runs)"
start rt_old "$old"; old_port=$PORT; old_pid=$PID
start rt_new "$new"; new_port=$PORT; new_pid=$PID
for round in 1 2 3; do
  "$hold" --mode roundtrip --requests 300 --port "$old_port" --pid "$old_pid" --label "old#$round"
  "$hold" --mode roundtrip --requests 300 --port "$new_port" --pid "$new_pid" --label "new#$round"
done
stop_servers

echo
echo "== event feed, 100 listeners"
for side in old new; do
  binary=$old; [ "$side" = new ] && binary=$new
  echo "-- $side"
  OSTREL_SERVER_BINARY=$binary OSTREL_BENCH_PG=$conninfo \
    "$root/$build/bench/bench_event_feed_load" --listeners 100 --seconds 5 || echo "($side: failed)"
done

echo
echo "== held connections (probe: GET /api/v1/me from 127.0.0.1, gives up after 3 unanswered in a row)"
for side in old new; do
  binary=$old; [ "$side" = new ] && binary=$new
  start "hold_$side" "$binary"
  "$hold" --mode hold --port "$PORT" --pid "$PID" --label "$side" --counts "${COUNTS:-100,1000,5000}" \
    || echo "($side: failed)"
  stop_servers
done
echo "load after: $(uptime)"
