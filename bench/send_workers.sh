#!/bin/bash
# Message sends per second from 200 clients over 20 workspaces with the default --workers next
# to other settings, one fresh server each, on a durable cluster; fails when the default reached
# less than 90% of the best.
#   bench/send_workers.sh [BUILD_DIR] [driver flags...]   (default: ./build; build it first)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
run_driver bench_send_workers "$@"
