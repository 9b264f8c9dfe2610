#!/bin/bash
# Send-to-delivery latency and throughput of the event feed at 10 and 100 listeners, on a durable
# cluster with ostrel-server started by the driver (--processes N: N of them on the one
# database). Each phase sends from senders of its own; the run fails when fewer than 99% of the
# offered sends were accepted, the offered rate was not kept or a delivery is missing. Each
# phase first sends at its rate for --warmup seconds (default 2) without measuring, past the
# servers' first requests; --warmup 0 measures from the first message.
#   bench/event_feed_load.sh [BUILD_DIR] [driver flags...]   (default: ./build; build it first)
#   e.g. bench/event_feed_load.sh build --listeners 100 --senders 32 --workspaces 8
#        bench/event_feed_load.sh build --listeners 1000 --senders 32 --workspaces 8 --processes 8
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
run_driver bench_event_feed_load "$@"
