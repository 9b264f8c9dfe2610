#!/bin/bash
# A private PostgreSQL 15 cluster for tests and the local server.
#   pg.sh start STATE_DIR [--durable]   initdb + start; writes STATE_DIR/conninfo
#   pg.sh stop STATE_DIR                 stop and delete the cluster
# PostgreSQL refuses to run as root, and a tree under /root is not reachable by the postgres
# user, so the data folder lives in a fresh directory under /tmp owned by the user that runs the
# server; STATE_DIR (in the build tree) records where it is.
set -euo pipefail

BIN=/usr/lib/postgresql/15/bin
cmd=${1:?usage: pg.sh start|stop STATE_DIR}
state=${2:?usage: pg.sh start|stop STATE_DIR}
durable=${3:-}

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

running() {
  [ -f "$state/datadir" ] && as_owner "$BIN/pg_ctl" -D "$(cat "$state/datadir")/data" status >/dev/null 2>&1
}

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( 20000 + RANDOM % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

case "$cmd" in
  start)
    mkdir -p "$state"
    if running; then
      exit 0
    fi
    dir=$(mktemp -d /tmp/ostrel-pg.XXXXXX)
    chmod 700 "$dir"
    if [ "$(id -u)" = 0 ]; then chown postgres:postgres "$dir"; fi
    as_owner "$BIN/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    opts="-c listen_addresses=127.0.0.1 -k $dir -c max_connections=300 -c shared_buffers=128MB"
    if [ "$durable" != "--durable" ]; then
      opts="$opts -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    fi
    for attempt in 1 2 3 4 5; do
      port=$(free_port)
      if as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
          -o "-p $port $opts" start >/dev/null 2>&1; then
        echo "$dir" >"$state/datadir"
        echo "host=$dir port=$port user=postgres" >"$state/conninfo"
        echo "pg: started on port $port in $dir"
        exit 0
      fi
      echo "pg: start attempt $attempt on port $port failed" >&2
    done
    cat "$dir/server.log" >&2 || true
    exit 1
    ;;
  stop)
    if [ -f "$state/datadir" ]; then
      dir=$(cat "$state/datadir")
      as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
      rm -rf "$dir"
      rm -f "$state/datadir" "$state/conninfo"
    fi
    ;;
  *)
    echo "usage: pg.sh start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
