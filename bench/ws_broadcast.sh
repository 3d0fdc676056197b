#!/usr/bin/env bash
# Builds bench_ws_broadcast in a release build of its own and runs it: WebSocket
# clients on loopback, records fed at a steady rate and then as fast as
# possible, once with every client reading and once with one stalled client.
# Arguments go to the benchmark, e.g. --clients 100 --rate 1000 --seconds 5 --flood 10000.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-ws-bench}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_ws_broadcast

"$build/bench/bench_ws_broadcast" "$@"
