#!/bin/bash
# History and search at 1,000,000 messages (one channel; 8 workspaces x 8 channels; one channel
# whose messages each carry words of their own), in process and through REST, with Send into the
# busy channel next to an empty one, on a durable cluster. Fails when a search answers the wrong
# number of rows or takes more than 5 times the latest page through REST.
#   bench/search_at_scale.sh [BUILD_DIR] [bench_search flags...]   (default: ./build)
# With EXPLAIN_OUT=FILE the plans of every statement (EXPLAIN (ANALYZE, BUFFERS), as the service
# runs them) go to FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

. bench/lib.sh
start_durable_cluster
status=0
if [ -n "${EXPLAIN_OUT:-}" ]; then
  OSTREL_BENCH_PG=$conninfo "$build/bench/bench_search" --explain "$@" || status=$?
  copy_plans "$EXPLAIN_OUT"
else
  OSTREL_BENCH_PG=$conninfo "$build/bench/bench_search" "$@" || status=$?
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exit $status
