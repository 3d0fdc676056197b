#!/usr/bin/env bash
# What counting costs: the same release build with metrics on and with every
# update compiled out (-DVARROW_METRICS=OFF), measured two ways in one run.
#   - instructions per request through the whole service (POST /log, stored,
#     its WebSocket message), one request at a time under callgrind, which
#     counts the same on a busy machine as on a quiet one;
#   - sustained throughput with bench/storage_load.sh, the two builds taking
#     turns, ROUNDS times each (noisy on a shared machine: compare medians).
#
#   bash bench/metrics_cost.sh           REQUESTS (default 2000), ROUNDS (3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
requests=${REQUESTS:-2000}
rounds=${ROUNDS:-3}
on=${BUILD_DIR:-$root/build-bench}
off=${BUILD_OFF_DIR:-$root/build-bench-no-metrics}
source scripts/lib/services.sh
source bench/lib/bench.sh

for tool in valgrind callgrind_control psql; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
cmake -S . -B "$on" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$on" -j "$(nproc)" --target varrow bench_idle_latency >/dev/null
cmake -S . -B "$off" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF -DVARROW_METRICS=OFF >/dev/null
cmake --build "$off" -j "$(nproc)" --target varrow >/dev/null

work=$(mktemp -d /tmp/varrow-metrics-cost.XXXXXX)
chmod 755 "$work"
bench_postgres "$work/pg" 55595
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -9 "$service_pid" 2>/dev/null || true
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

# Instructions per request of BINARY, counted from the "Ready" line on.
instructions_per_request() {
  bench_fresh_database
  bench_service_config "$work/config.yml" 55596 55597 55598 55599
  rm -f "$work"/callgrind.*
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.%p" \
    "$1" -c "$work/config.yml" >"$work/console.log" 2>"$work/valgrind.log" &
  service_pid=$!
  bench_wait_for_line "$work/console.log" "Ready" 600 || { cat "$work/valgrind.log" >&2; exit 1; }
  callgrind_control -i on "$service_pid" >/dev/null 2>&1
  "$on/bench/bench_idle_latency" 55598 55597 "$requests" >/dev/null
  callgrind_control -d "$service_pid" >/dev/null 2>&1
  kill -9 "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
  local total
  total=$(cat "$work"/callgrind.* | sed -n 's/^totals: *\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s }')
  echo $((total / requests))
}

ir_on=$(instructions_per_request "$on/varrow")
ir_off=$(instructions_per_request "$off/varrow")
awk -v on="$ir_on" -v off="$ir_off" -v n="$requests" 'BEGIN {
  printf "instructions per request (%d requests, one at a time): metrics on %d, compiled out %d, on/off %.4f\n", n, on, off, on / off }'

((rounds > 0)) || exit 0
binaries=()
for _ in $(seq "$rounds"); do binaries+=("$on/varrow" "$off/varrow"); done
BUILD_DIR=$on bash bench/storage_load.sh "${binaries[@]}" 2>/dev/null | grep -E '^(==|load:)'
