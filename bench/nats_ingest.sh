#!/usr/bin/env bash
# Builds bench_nats_ingest in a release build of its own, starts a private
# nats-server on a loopback port, runs the benchmark against it and stops the
# server. Arguments go to the benchmark: [COUNT] [ROUNDS].
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-nats-bench}
port=${NATS_BENCH_PORT:-54311}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_nats_ingest

log=$(mktemp /tmp/varrow-nats-bench.XXXXXX.log)
nats-server -a 127.0.0.1 -p "$port" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

"$build/bench/bench_nats_ingest" "$port" "$@"
if grep -qi 'slow consumer' "$log"; then
  echo "nats-server reported a slow consumer:"
  grep -i 'slow consumer' "$log"
fi
