# Sourced by the bench scripts that run a driver against a private durable PostgreSQL cluster,
# from the repository root.

# Starts the cluster in a fresh folder, stopped and removed when the script exits; sets $state
# and $conninfo and prints the load the run starts under.
start_durable_cluster() {
  state=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
  trap 'scripts/pg.sh stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
  scripts/pg.sh start "$state" --durable >/dev/null
  conninfo=$(cat "$state/conninfo")
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
}

# Runs the driver bench/DRIVER of BUILD_DIR against a fresh durable cluster:
#   run_driver DRIVER [BUILD_DIR] [driver flags...]   (BUILD_DIR defaults to ./build)
run_driver() {
  local driver=$1
  shift
  local build=${1:-build}
  shift || true
  start_durable_cluster
  OSTREL_BENCH_PG=$conninfo "$build/bench/$driver" "$@"
}

# Writes the plans that auto_explain logged on the cluster of start_durable_cluster to FILE,
# from the first "### " marker on, without the lines that repeat each statement:
#   copy_plans FILE
copy_plans() {
  sed -n '/LOG:  ### /,$p' "$(cat "$state/datadir")/server.log" |
    grep -v -E '(CONTEXT|STATEMENT):  ' |
    sed -e 's/^[0-9-]* [0-9:.]* [A-Z]* \[[0-9]*\] LOG:  //' >"$1"
}
