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
