#!/usr/bin/env bash
# NATS ingestion stored through JetStream against core NATS, in one run, with
# the same batch bounds (the defaults) and PostgreSQL with fsync on: rows/s
# that reach the table in each mode and their ratio (JetStream / core).
#
# core:      the service subscribes; COUNT messages are published as fast as
#            bench_jetstream_publish can (they wait in the service's queue).
# jetstream: COUNT messages are published into the stream first, then the
#            service (nats.jetstream, create: true) drains it, acknowledging
#            each message after its commit and recording its position.
# Rows/s is COUNT over the span of create_t (first to last commit), so
# neither the start-up nor the publishing counts.
#
# Usage: bench/jetstream_ingest.sh [COUNT]   (default 200000)
# Environment: BUILD_DIR (default build-jetstream-bench), PG_PORT (59532),
# NATS_PORT (59322), BASE_PORT (59300: four ports from it for the service).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=${1:-200000}
build=${BUILD_DIR:-$root/build-jetstream-bench}
pg_port=${PG_PORT:-59532}
nats_port=${NATS_PORT:-59322}
base=${BASE_PORT:-59300}

source scripts/lib/services.sh
source bench/lib/bench.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target varrow bench_jetstream_publish

work=$(mktemp -d /tmp/varrow-jetstream-bench.XXXXXX)
chmod 755 "$work"
service_pid=
nats_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; fi
  if [ -n "$nats_pid" ]; then kill "$nats_pid" 2>/dev/null; wait "$nats_pid" 2>/dev/null || true; fi
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

bench_postgres "$work/pg" "$pg_port"
nats-server -js -sd "$work/js" -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
nats_pid=$!
bench_wait_for_port "$nats_port"

start_service() {
  "$build/varrow" --config-file "$1" >"$2" 2>&1 &
  service_pid=$!
  bench_wait_for_line "$2" "NATS: Awaiting messages" 600
}

stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

# Until every message is stored or the count has stood still for 5 s: core
# NATS delivers at most once, and a burst past what the client buffers for
# the service is dropped by NATS (the rows/s is still that of a busy service).
wait_for_rows() {
  local last=-1 still=0 now
  while :; do
    now=$(psql -tA -d vrow -c 'SELECT count(*) FROM log_records')
    [ "$now" -ge "$count" ] && return 0
    if [ "$now" -eq "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
    if [ "$still" -ge 25 ]; then
      echo "$1: $now of $count messages stored, the rest never reached the service" >&2
      return 0
    fi
    sleep 0.2
  done
}

rows_per_second() {
  psql -tA -d vrow -c "SELECT round(count(*) / greatest(extract(epoch FROM max(create_t) - min(create_t)), 0.001))
                       FROM log_records"
}

declare -A rate
for mode in core jetstream; do
  bench_fresh_database
  config=$work/$mode.yml
  bench_service_config "$config" "$base" $((base + 1)) $((base + 2)) $((base + 3))
  prefix=bench.$mode.
  if [ "$mode" = core ]; then
    sed -i "s|^nats: .*|nats: {host: 127.0.0.1, port: $nats_port, topic_prefix: $prefix}|" "$config"
    start_service "$config" "$work/$mode.log"
    "$build/bench/bench_jetstream_publish" "$nats_port" "${prefix}j" "$count" core
  else
    sed -i "s|^nats: .*|nats: {host: 127.0.0.1, port: $nats_port, topic_prefix: $prefix, jetstream: {stream: BENCH, consumer: bench, create: true}}|" "$config"
    "$build/bench/bench_jetstream_publish" "$nats_port" "${prefix}j" "$count" jetstream BENCH
    start_service "$config" "$work/$mode.log"
  fi
  wait_for_rows "$mode"
  rate[$mode]=$(rows_per_second)
  stop_service
  if grep -q 'dropped' "$work/$mode.log"; then
    echo "$mode: the service dropped messages:" >&2
    grep 'dropped' "$work/$mode.log" >&2
  fi
  echo "$mode: ${rate[$mode]} rows/s"
done

awk -v js="${rate[jetstream]}" -v core="${rate[core]}" \
  'BEGIN { printf "jetstream / core: %.2f (target >= 0.80)\n", js / core }'
