#!/bin/bash
# The room panel in headless Chromium: from a snapshot of 50 channels and 100 messages reaching
# the panel's frame (a tool-result notice from the official MCP Apps bridge) to the conversation
# rendered and laid out, next to the host's tools/call round trip for that snapshot, in one run
# against an ostrel-server on a durable private cluster. Prints the machine's load, both timings,
# their ratio and the panel document's size.
#   bench/panel_render.sh [BUILD_DIR]     (default: ./build; build ostrel-server first)
# CHROMIUM=path overrides /usr/bin/chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
chromium=${CHROMIUM:-/usr/bin/chromium}

scripts/interop-deps.sh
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
start_server "$state" panelrender "$build/ostrel-server" "$conninfo"
pid=$PID
origin="http://127.0.0.1:$PORT"
boot=$(curl -sS --max-time 30 -X POST -H 'Content-Type: application/json' \
  -d '{"name":"Render","agent_name":"Ada"}' "$origin/api/v1/bootstrap")
token=$(printf '%s' "$boot" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
channel=$(printf '%s' "$boot" | python3 -c 'import json,sys; print(json.load(sys.stdin)["channel_id"])')

echo "load before: $(uptime)"
node bench/panel_render_bench.mjs "$origin" "$token" "$channel" "$chromium"
echo "load after: $(uptime)"
