#!/bin/bash
# Files through a running ostrel-server on a durable private cluster, each next to its bare
# baseline in the same run:
#   - 1 MiB and 10 MiB uploads and downloads with curl, next to the bare BlobStore (bench_blobs)
#     on the same disk;
#   - message send latency (p50, p99) alone and while 10 MiB uploads run;
#   - the export of 10,000 messages and 100 files, next to Debian's zip of the same files.
# Prints the machine's load before and after.
#   bench/files_bench.sh [BUILD_DIR]     (default: ./build; build ostrel-server and bench_blobs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${FILES_BENCH_RUNS:-20}
sends=${FILES_BENCH_SENDS:-300}

state=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
PID=""
cleanup() {
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  scripts/pg.sh stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
scripts/pg.sh start "$state" --durable
admin=$(cat "$state/conninfo")
# shellcheck source=bench/start_server.sh
source bench/start_server.sh
start_server "$state" files_bench "$build/ostrel-server" "$admin" --data "$state/data"
base="http://127.0.0.1:$PORT"

echo "load before: $(uptime)"
boot=$(curl -sf -X POST "$base/api/v1/bootstrap" -d '{"name":"Bench","agent_name":"bench"}')
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$boot")
channel=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["channel_id"])' "$boot")
agent=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["agent_id"])' "$boot")
workspace=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["workspace_id"])' "$boot")
auth="Authorization: Bearer $token"

now() { date +%s.%N; }
upload() {  # FILE NAME -> the attachment id
  curl -sf -H "$auth" --data-binary "@$1" "$base/api/v1/uploads?channel_id=$channel&name=$2" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}

head -c $((1 << 20)) /dev/urandom >"$state/1m.bin"
head -c $((10 << 20)) /dev/urandom >"$state/10m.bin"
# Each transfer's own time as curl reports it (connection to last byte), so process start-up
# and the parsing of answers stay out of the rates; one client at a time.
sum_times() { python3 -c 'import sys; print(sum(float(l) for l in open(sys.argv[1]) if l.strip()))' "$1"; }
declare -A rate
for size in 1m 10m; do
  bytes=$(stat -c %s "$state/$size.bin")
  id=$(upload "$state/$size.bin" f.bin)
  for _ in $(seq "$runs"); do
    curl -sf -o /dev/null -w '%{time_total}\n' -H "$auth" --data-binary "@$state/$size.bin" \
      "$base/api/v1/uploads?channel_id=$channel&name=f.bin"
  done >"$state/up_$size.txt"
  for _ in $(seq "$runs"); do
    curl -sf -o /dev/null -w '%{time_total}\n' -H "$auth" "$base/api/v1/blobs/$id"
  done >"$state/down_$size.txt"
  rate[up_$size]=$(python3 -c "print($runs*$bytes/$(sum_times "$state/up_$size.txt")/2**20)")
  rate[down_$size]=$(python3 -c "print($runs*$bytes/$(sum_times "$state/down_$size.txt")/2**20)")
done

out="$state/blobs.json"
OSTREL_BENCH_BLOB_DIR="$state" "$build/bench/bench_blobs" --benchmark_min_time=1 \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null

# Send latency alone, then while two clients upload 10 MiB files back to back.
send_times() {  # OUT
  for i in $(seq "$sends"); do
    curl -sf -o /dev/null -w '%{time_total}\n' -H "$auth" "$base/api/v1/messages" \
      -d "{\"channel_id\":\"$channel\",\"text\":\"status $i\",\"idempotency_key\":\"$1-$i\"}"
  done >"$state/$1.txt"
}
send_times quiet
touch "$state/uploading"
for _ in 1 2; do
  (while [ -f "$state/uploading" ]; do upload "$state/10m.bin" load.bin >/dev/null || true; done) &
done
sleep 1
send_times busy
rm -f "$state/uploading"
wait_uploads=$(jobs -p | grep -v "^$PID\$" || true)
[ -n "$wait_uploads" ] && wait $wait_uploads 2>/dev/null || true

# The export, of a workspace of its own: 10,000 messages and 100 files of 100 KiB.
boot=$(curl -sf -X POST "$base/api/v1/bootstrap" -d '{"name":"Export","agent_name":"exporter"}')
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$boot")
channel=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["channel_id"])' "$boot")
agent=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["agent_id"])' "$boot")
workspace=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["workspace_id"])' "$boot")
auth="Authorization: Bearer $token"
psql "$admin dbname=files_bench" -qc "INSERT INTO messages (id, workspace_id, channel_id, agent_id,
  text, idempotency_key) SELECT 'msg_' || md5(i::text), '$workspace', '$channel', '$agent',
  'Status update ' || i || ': the build is green and the release notes are ready for review.',
  'seed-' || i FROM generate_series(1, 10000) i"
for i in $(seq 100); do
  head -c $((100 << 10)) /dev/urandom >"$state/file.bin"
  upload "$state/file.bin" "file-$i.bin" >/dev/null
done
best_export=999
for _ in 1 2 3; do
  rm -f "$state/export.zip"
  t0=$(now)
  curl -sf -H "$auth" -o "$state/export.zip" "$base/api/v1/export"
  t1=$(now)
  best_export=$(python3 -c "print(min($best_export, $t1-$t0))")
done
unzip -tq "$state/export.zip" >/dev/null
mkdir "$state/unpacked"
(cd "$state/unpacked" && unzip -q ../export.zip)
best_zip=999
for _ in 1 2 3; do
  rm -f "$state/plain.zip"
  t0=$(now)
  (cd "$state/unpacked" && zip -qr ../plain.zip messages.jsonl blobs.jsonl attachments)
  t1=$(now)
  best_zip=$(python3 -c "print(min($best_zip, $t1-$t0))")
done
echo "load after: $(uptime)"

python3 - "$out" "$state" "${rate[up_1m]}" "${rate[down_1m]}" "${rate[up_10m]}" \
  "${rate[down_10m]}" "$best_export" "$best_zip" "$(stat -c %s "$state/export.zip")" \
  "$(stat -c %s "$state/plain.zip")" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
state = sys.argv[2]
up1, down1, up10, down10 = map(float, sys.argv[3:7])
export_s, zip_s = float(sys.argv[7]), float(sys.argv[8])
export_bytes, zip_bytes = int(sys.argv[9]), int(sys.argv[10])
def mibs(name):
    return runs[name]["bytes_per_second"] / 2**20
print("\nTransfers (MiB/s): through the server with curl, against the bare BlobStore")
for label, served, bare in (("upload 1 MiB", up1, mibs("Blobs/put/1048576/real_time")),
                            ("download 1 MiB", down1, mibs("Blobs/get/1048576/real_time")),
                            ("upload 10 MiB", up10, mibs("Blobs/put/10485760/real_time")),
                            ("download 10 MiB", down10, mibs("Blobs/get/10485760/real_time"))):
    print(f"  {label:16} {served:8.1f} {bare:8.1f}  {100 * served / bare:5.1f}%")
def pct(name):
    xs = sorted(float(l) * 1000 for l in open(f"{state}/{name}.txt") if l.strip())
    return xs[len(xs) // 2], xs[min(len(xs) - 1, int(len(xs) * 0.99))]
q50, q99 = pct("quiet")
b50, b99 = pct("busy")
print(f"\nSend latency (ms, curl per request): alone p50 {q50:.1f} p99 {q99:.1f}; "
      f"during 10 MiB uploads p50 {b50:.1f} p99 {b99:.1f}")
print(f"\nExport of 10,000 messages and 100 files: {export_s:.2f} s ({export_bytes} bytes); "
      f"zip -r of the same files {zip_s:.2f} s ({zip_bytes} bytes): {export_s / zip_s:.2f} x")
PY
