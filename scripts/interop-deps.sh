#!/bin/sh
# Installs the interop tests' npm packages (the official MCP SDK) from the locked tree in
# tests/interop. Idempotent: does nothing when node_modules matches package-lock.json.
set -eu
cd "$(dirname "$0")/../tests/interop"
stamp=node_modules/.ostrel-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
# Several ctest runs may start at once: one installs, the others wait for it.
exec 9>.npm-install.lock
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
