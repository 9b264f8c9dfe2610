# Sourced by the benchmark scripts: starts an ostrel-server on a database of its own.
#   start_server DIR NAME BINARY CONNINFO [server flags...]
# Creates database NAME on the cluster of CONNINFO, starts BINARY on a free loopback port with
# its output in DIR/NAME.out and DIR/NAME.err, waits until it listens and sets PORT and PID.
start_server() {
  local dir=$1 name=$2 binary=$3 conninfo=$4
  shift 4
  psql "$conninfo dbname=postgres" -qc "CREATE DATABASE $name" >/dev/null
  "$binary" --listen 127.0.0.1:0 --database-url "$conninfo dbname=$name" "$@" \
    >"$dir/$name.out" 2>"$dir/$name.err" &
  PID=$!
  for _ in $(seq 1 300); do
    grep -q "listening on" "$dir/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  PORT=$(sed -n 's/.*listening on http:\/\/[^:]*:\([0-9]*\).*/\1/p' "$dir/$name.out" | head -1)
  if [ -z "$PORT" ]; then
    echo "$name did not start" >&2
    cat "$dir/$name.err" >&2
    kill -TERM "$PID" 2>/dev/null || true
    exit 1
  fi
}
