#!/bin/bash
# The launcher's cost under Wine: launcher -> stub next to the stub alone, in one run, on one
# fresh prefix with one persistent wineserver. Each round starts both, alternating which goes
# first; prints the median and 90th percentile wall time of each, their ratio, and the load.
#   bench/launcher_wine.sh [BUILD_DIR] [ROUNDS]     (default: ./build, 40; build it first)
# Uses the 32-bit launcher where the host runs 32-bit programs, else the 64-bit test build of
# the same source (and says which).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-40}
tree="$build/tests/launcher/tree"

# The tests' own Wine prefix: a fresh one with one persistent wineserver, and the loaders they
# start programs with.
state=$(mktemp /tmp/ostrel-bench-wine.XXXXXX)
prefix_script=tests/launcher/wine_prefix.sh
trap 'sh "$prefix_script" cleanup "$state" >/dev/null 2>&1 || true' EXIT
if ! sh "$prefix_script" setup "$state" "$tree/probe-x86/ostrel.exe" >/dev/null; then
  echo "no Wine prefix: $(cat "$state")" >&2
  exit 1
fi
value() { sed -n "s/^$1=//p" "$state" | head -n 1; }
WINEPREFIX=$(value prefix)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
wine64=$(value wine64)

launcher_loader=$(value wine32)
launcher="$tree/x86/ostrel-launcher.exe"
stub="$tree/x86/windows-amd64/ostrel.exe"
if [ "$(value x86)" != yes ]; then
  echo "note: this host cannot run 32-bit x86 programs; timing the 64-bit build of the launcher"
  launcher_loader=$wine64
  launcher="$tree/x64/ostrel-launcher.exe"
  stub="$tree/x64/windows-amd64/ostrel.exe"
fi

# Milliseconds of one run, checked: the stub must have printed its arguments.
one() {
  local loader=$1 exe=$2 start end out
  start=$(date +%s%N)
  out=$("$loader" "$exe" bench "a b" </dev/null 2>/dev/null)
  end=$(date +%s%N)
  [[ $out == *'"args":["bench","a b"]'* ]] || { echo "unexpected output: $out" >&2; exit 1; }
  echo $(((end - start) / 1000))
}

# Warm the page cache and the server's view of both programs.
for _ in 1 2 3; do one "$launcher_loader" "$launcher" >/dev/null; one "$wine64" "$stub" >/dev/null; done

with=() alone=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    with+=("$(one "$launcher_loader" "$launcher")"); alone+=("$(one "$wine64" "$stub")")
  else
    alone+=("$(one "$wine64" "$stub")"); with+=("$(one "$launcher_loader" "$launcher")")
  fi
done

stat() {  # median and p90 in ms of the microsecond values given
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2;
    p = v[int(NR*0.9 + 0.5)];
    printf "%.1f %.1f\n", m/1000, p/1000 }'
}
read -r with_med with_p90 < <(stat "${with[@]}")
read -r alone_med alone_p90 < <(stat "${alone[@]}")
echo "launcher -> stub: median ${with_med} ms, p90 ${with_p90} ms ($rounds runs, $(basename "$(dirname "$launcher")") launcher)"
echo "stub alone:       median ${alone_med} ms, p90 ${alone_p90} ms ($rounds runs)"
awk -v a="$with_med" -v b="$alone_med" 'BEGIN { printf "ratio (median):   %.2fx\n", a / b }'
echo "load: $(uptime)"
