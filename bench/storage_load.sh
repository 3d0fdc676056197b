#!/usr/bin/env bash
# The service as a new user runs it, against a PostgreSQL with fsync on:
#   - sustained load: wrk (2 threads, 64 keep-alive connections, 10 s, about
#     200-byte bodies) on POST /log; accepted/s, stored/s during the load, the
#     time from the end of the load to the last row, and peak resident memory;
#   - idle latency: one request at a time, POST to its WebSocket message.
# Each binary given is measured in turn on the same server, so a previous
# build can be compared with this one in one run:
#
#   bash bench/storage_load.sh [BINARY...]     (default: this tree's release build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-bench}
seconds=${SECONDS_OF_LOAD:-10}
idle_requests=${IDLE_REQUESTS:-2000}
source scripts/lib/services.sh
source bench/lib/bench.sh

command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target varrow bench_idle_latency >/dev/null
binaries=("$@")
((${#binaries[@]})) || binaries=("$build/varrow")

work=$(mktemp -d /tmp/varrow-load.XXXXXX)
chmod 755 "$work"
bench_postgres "$work/pg" 55591
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -9 "$service_pid" 2>/dev/null || true
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"lvl":1,"log_t":"2024-05-06T07:08:09.123+02:00","app":"bench","meta":{"host":"db1","n":5},"msg":"GET /api/v1/items?page=3 answered 200 in 12.5 ms for client 10.0.0.7 (user agent curl/8.0) trace 0123456789"}'
LUA

rows() { psql -At -d vrow -c "SELECT count(*) FROM log_records"; }

start_service() {  # BINARY
  bench_fresh_database
  bench_service_config "$work/config.yml" 55592 55593 55594 55590
  "$1" -c "$work/config.yml" >"$work/console.log" 2>&1 &
  service_pid=$!
  bench_wait_for_line "$work/console.log" "Monitoring api listening" 100
}

stop_service() {
  kill -9 "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

for binary in "${binaries[@]}"; do
  echo "== $binary"
  start_service "$binary"
  "$build/bench/bench_idle_latency" 55594 55593 "$idle_requests"
  stop_service

  start_service "$binary"
  wrk -t2 -c64 -d"${seconds}s" -s "$work/post.lua" http://127.0.0.1:55594/log >"$work/wrk.txt"
  ended=$(date +%s.%N)
  stored_during=$(rows)
  total=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.txt")
  refused=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$work/wrk.txt")
  accepted=$((total - ${refused:-0}))
  while [ "$(rows)" -lt "$accepted" ]; do
    sleep 0.05
    if awk -v l="$(date +%s.%N)" -v e="$ended" 'BEGIN { exit !(l - e > 300) }'; then echo "gave up waiting for rows" >&2; break; fi
  done
  # Seen complete by then: an upper bound, to the time of one count.
  last=$(date +%s.%N)
  peak_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$service_pid/status")
  latency=$(grep -E '^ +Latency' "$work/wrk.txt" | awk '{ print $2 }')
  awk -v total="$total" -v acc="$accepted" -v ref="${refused:-0}" -v during="$stored_during" -v s="$seconds" \
      -v drain="$(awk -v l="$last" -v e="$ended" 'BEGIN { print l - e }')" -v peak="$peak_kib" -v lat="$latency" 'BEGIN {
    printf "load: %d requests in %ds, accepted %.0f/s, refused %d, stored during the load %.0f/s (%.2f of accepted), last row %.1fs after the end, peak RSS %.1f MiB, wrk mean latency %s\n",
      total, s, acc / s, ref, during / s, (acc ? during / acc : 0), drain, peak / 1024, lat }'
  grep -o 'Storing [a-z]*' "$work/console.log" | sort | uniq -c || true
  stop_service
done
