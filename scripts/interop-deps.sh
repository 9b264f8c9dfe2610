#!/bin/sh
# Installs the interop tests' npm packages from their locked trees: the official MCP SDK in
# tests/interop, ts-mls (the MLS module's peer) in tests/interop/mls, Claude Code in
# tests/interop/claude_code, Codex in tests/interop/codex.
# Idempotent: does nothing for a folder whose node_modules matches its package-lock.json. Claude
# Code and Codex are optional: where one cannot be installed, the tests that run it skip, so its
# failure is reported and the rest goes on.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "$root/tests/interop" "$root/tests/interop/mls" "$root/tests/interop/claude_code" \
    "$root/tests/interop/codex"; do
  cd "$dir"
  stamp=node_modules/.ostrel-lock-sha256
  want=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    continue
  fi
  # Several ctest runs may start at once: one installs, the others wait for it.
  exec 9>.npm-install.lock
  flock 9
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    if npm ci --no-audit --no-fund --loglevel=error; then
      echo "$want" > "$stamp"
    elif [ "$dir" = "$root/tests/interop/claude_code" ]; then
      echo "interop-deps: Claude Code could not be installed; the tests that run it skip" >&2
    elif [ "$dir" = "$root/tests/interop/codex" ]; then
      echo "interop-deps: Codex could not be installed; the tests that run it skip" >&2
    else
      exit 1
    fi
  fi
  exec 9>&-
done
