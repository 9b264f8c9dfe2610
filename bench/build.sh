#!/bin/bash
# The CPU a first build of the two programs costs: `ostrel-server` and `ostrel` built from scratch
# into a temporary folder without ccache, as a newcomer's first `make build` does.
#
#   bench/build.sh [COMMIT] [-jN]
#
# With COMMIT, builds that commit (exported with git archive); without, the working tree as it is.
# Prints the CPU minutes (user + system of every compiler and linker run), the wall time, the
# largest memory of any one compiler run, the number of compiler runs, the precompiled headers the
# compiler refused, and the 15 slowest files. Run it under `nice -n 10` on a shared machine: CPU time
# hardly moves with load, wall time does (the load is printed).
set -euo pipefail
cd "$(dirname "$0")/.."

commit=""
jobs=-j4
for arg in "$@"; do
  case "$arg" in
    -j*) jobs=$arg ;;
    *) commit=$arg ;;
  esac
done

work=$(mktemp -d /tmp/ostrel-build-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src"
if [ -n "$commit" ]; then
  git archive "$commit" | tar -x -C "$src"
  label=$(git rev-parse --short "$commit")
else
  # The tracked and new (not ignored) files of the working tree, as they are on disk.
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -c | tar -x -C "$src"
  label="working tree"
fi

echo "build of $label, $jobs, load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
export CCACHE_DISABLE=1
# -Winvalid-pch makes the compiler say why it skips a precompiled header; it changes no code.
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-Winvalid-pch >/dev/null
/usr/bin/time -v -o "$work/time" cmake --build "$work/build" "$jobs" --target ostrel-server ostrel \
  >"$work/log" 2>&1 || { tail -50 "$work/log"; exit 1; }

field() { sed -n "s/^[[:space:]]*$1: //p" "$work/time"; }
user=$(field "User time (seconds)")
sys=$(field "System time (seconds)")
awk -v u="$user" -v s="$sys" -v w="$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)')" \
    -v rss="$(field 'Maximum resident set size (kbytes)')" 'BEGIN {
  printf "CPU: %.1f min (user %.1f, system %.1f); wall %s; largest compiler run %.2f GB\n",
         (u + s) / 60, u / 60, s / 60, w, rss / 1048576 }'
# .ninja_log: start and end in ms, then the output; the last line per output is this build's.
runs=$(awk 'NR > 1 && ($4 ~ /\.o$/) { n[$4] = 1 } END { print length(n) }' "$work/build/.ninja_log")
echo "compiler runs: $runs"
refused=$(grep -c "not used because" "$work/log" || true)
echo "precompiled headers refused: $refused"
{ grep -o "[^ ]*\.gch: not used because .*" "$work/log" || true; } | sed 's|.*/build/||' | sort \
  | uniq -c | head -5
echo "slowest files (s, wall under $jobs):"
awk 'NR > 1 && ($4 ~ /\.o$/) { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%6.1f %s\n", t[o], o }' \
  "$work/build/.ninja_log" | sort -rn | head -15 \
  | sed -E 's|CMakeFiles/[^/]+\.dir/||; s|\.o$||'
