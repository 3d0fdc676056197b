#!/usr/bin/env bash
# Drain rate of the storage pipeline: a backlog of ROWS requests queued at
# once and stored in rows per second, against pgbench inserting the same rows
# 50 per commit from one client (a batched ceiling), in one run on the same
# fresh database (emptied between measurements), with fsync on.
#
#   bash bench/pipeline_store.sh [ROWS]
#
# Starts a private PostgreSQL unless VARROW_BENCH_PG_PORT names a running one
# (then VARROW_BENCH_PG_PASSWORD is its postgres password). Builds the
# benchmark in Release mode in $BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rows=${1:-200000}
# pgbench's rows per commit; 50 is the ceiling the target is set against, the
# pipeline's own group size (1000) a tighter one.
per_commit=${PER_COMMIT:-50}
build=${BUILD_DIR:-$root/build-bench}
source scripts/lib/services.sh

work=$(mktemp -d /tmp/varrow-bench.XXXXXX)
chmod 755 "$work"
own_server=0
if [ -z "${VARROW_BENCH_PG_PORT:-}" ]; then
  own_server=1
  port=55590
  password=bench-$RANDOM$RANDOM
  # Durable, as a service runs: with fsync off no figure says anything
  # about storing.
  PG_FSYNC=${PG_FSYNC:-on} pg_start "$work/pg" "$port" "$password"
else
  port=$VARROW_BENCH_PG_PORT
  password=${VARROW_BENCH_PG_PASSWORD:?}
fi
db=varrow_bench_$$
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGPASSWORD=$password

cleanup() {
  psql -q -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  [ "$own_server" -eq 1 ] && pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_pipeline_store >/dev/null

psql -q -v ON_ERROR_STOP=1 -d postgres -c "CREATE DATABASE $db" >/dev/null
psql -q -v ON_ERROR_STOP=1 -d "$db" -f sql/schema.sql >/dev/null

# The same row as the pipeline's, 50 prepared inserts to a transaction, sent
# in pipeline mode so that a transaction costs one round trip, as a group of
# the service's does: pgbench binds every variable as a parameter of the
# prepared statement.
{
  echo '\set lvl random(0, 3)'
  echo '\startpipeline'
  echo 'BEGIN;'
  for _ in $(seq 1 "$per_commit"); do
    echo 'INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES (:lvl, :logt, :app, :meta, :msg) RETURNING *;'
  done
  echo 'COMMIT;'
  echo '\endpipeline'
} >"$work/insert.sql"

pipeline() {  # MODE -> rows/s
  local line stored
  psql -q -d "$db" -c "TRUNCATE log_records" >/dev/null
  line=$("$build/bench/bench_pipeline_store" 127.0.0.1 "$port" "$db" postgres "$password" "$rows" "$1")
  stored=$(psql -At -d "$db" -c "SELECT count(*) FROM log_records")
  [ "$stored" -eq "$rows" ] || { echo "pipeline stored $stored rows, expected $rows" >&2; exit 1; }
  echo "$line" >&2
  sed -n 's/.*rows_per_second=\([0-9.]*\).*/\1/p' <<<"$line"
}

pgbench_rate() {
  psql -q -d "$db" -c "TRUNCATE log_records" >/dev/null
  pgbench -n -M prepared -c 1 -t "$((rows / per_commit))" -f "$work/insert.sql" \
    -D logt='2024-05-06T07:08:09.123456+02:00' -D app=bench -D meta='{"host":"db1","n":5}' \
    -D msg='GET /api/v1/items?page=3 answered 200 in 12.5 ms for client 10.0.0.7 (user agent curl/8.0)' "$db" |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1 | awk -v n="$per_commit" '{ printf "%.1f", $1 * n }'
}

# Rounds alternate the contenders so that a slow spell of a shared machine
# hits all of them alike; each round gives its own ratios, and the median
# round counts.
rounds=${ROUNDS:-3}
storing_ratios=() waking_ratios=()
for round in $(seq 1 "$rounds"); do
  batched=$(pipeline batched)
  bench=$(pgbench_rate)
  parked=$(pipeline parked)
  storing=$(awk -v p="$batched" -v b="$bench" 'BEGIN { printf "%.3f", p / b }')
  waking=$(awk -v p="$parked" -v b="$bench" 'BEGIN { printf "%.3f", p / b }')
  storing_ratios+=("$storing")
  waking_ratios+=("$waking")
  printf 'round %d: pipeline %.0f rows/s (records drained in batches), %.0f rows/s (a wake-up per record); pgbench %d per commit %.0f rows/s; ratios %s, %s\n' \
    "$round" "$batched" "$parked" "$per_commit" "$bench" "$storing" "$waking"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "rows per run: $rows, rounds: $rounds"
echo "ratio, storing (median round):                $(median "${storing_ratios[@]}") (target >= 0.8)"
echo "ratio, with a wake-up per record (median):    $(median "${waking_ratios[@]}")"
