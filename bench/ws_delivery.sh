#!/usr/bin/env bash
# WebSocket delivery with the clients in a process of their own: the same 100
# clients (one thread, as one monitoring host) against the harness's floor (a
# plain server that sends each record's text to every client and nothing
# else) and against the service's own broadcaster and listener, in
# alternating rounds so that a change in the machine's load falls on both.
# Prints each run, then the medians: steady latency p50/p99, p99 above the
# floor, and the flood's records/s to every client.
#
# Arguments go to bench_ws_delivery (--clients, --rate, --seconds, --flood,
# --workers). Environment: ROUNDS (3), PORT (18095), BUILD_DIR, OTHER: the
# path of a bench_ws_delivery built from another tree (an earlier build), run
# as a third server in each round, and ALLOCATOR: jemalloc (the default, what
# the service's binary links; preloaded into every server) or glibc.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-ws-bench}
rounds=${ROUNDS:-3}
port=${PORT:-18095}
other=${OTHER:-}
preload=
if [[ ${ALLOCATOR:-jemalloc} == jemalloc ]]; then
  preload=$(ls /usr/lib/*/libjemalloc.so.2 2>/dev/null | head -n 1)
  [[ -n $preload ]] || echo "jemalloc not found (scripts/install-deps.sh installs it): the servers use glibc's malloc" >&2
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_ws_delivery
bench=$build/bench/bench_ws_delivery
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# one_run NAME SERVER_BINARY ROLE ARGS...: the server in the background, the
# clients in front; keeps the clients' RESULT line in $work/NAME.
one_run() {
  local name=$1 server=$2 role=$3
  shift 3
  LD_PRELOAD=$preload "$server" --role "$role" --port "$port" "$@" &
  local server_pid=$!
  sleep 0.3
  echo "$name:"
  if "$bench" --role clients --port "$port" "$@" | tee "$work/out"; then
    grep '^RESULT' "$work/out" >>"$work/$name" || true
  fi
  wait "$server_pid" || true
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; servers' allocator: ${preload:-glibc}"
names=(floor service)
[[ -n $other ]] && names+=(other)
for round in $(seq 1 "$rounds"); do
  echo "=== round $round"
  one_run floor "$bench" floor "$@"
  one_run service "$bench" service "$@"
  [[ -n $other ]] && one_run other "$other" service "$@"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "nan"}'; }
field() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" "$work/$1" | median; }
floor_p99=$(field floor steady_p99_ms)
echo "=== medians over $rounds rounds"
for name in "${names[@]}"; do
  [[ -f $work/$name ]] || { echo "$name: no complete run"; continue; }
  p99=$(field "$name" steady_p99_ms)
  printf '%-8s steady p50 %8.3f ms  p99 %8.3f ms (%+.3f ms above the floor)  flood %6.0f records/s to every client\n' \
    "$name" "$(field "$name" steady_p50_ms)" "$p99" "$(awk -v a="$p99" -v b="$floor_p99" 'BEGIN {print a - b}')" "$(field "$name" flood_rate)"
done
