#!/usr/bin/env bash
# What several instances buy on this machine: the deployment of
# scripts/cluster.sh (three instances behind nginx, a replica, three NATS
# nodes, PostgreSQL with fsync on, POST /log answered once the row is
# committed) under wrk (2 threads, CONNECTIONS keep-alive connections,
# DURATION, about 150-byte bodies), first straight at instance 1 alone, then
# through nginx at all three, in alternating rounds. Prints requests/s
# answered 201 (committed rows) and the rows stored during each load.
#
#   bash bench/cluster_load.sh                 (CLUSTER_FEED=local compares without the shared feed)
#
# Environment: DURATION (default 10s), CONNECTIONS (64), ROUNDS (2),
# CLUSTER_PORT_BASE (56100), CLUSTER_FEED (nats), BUILD_DIR (build-bench),
# VARROW_BIN (a binary to measure instead of building one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-2}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }

if [ -z "${VARROW_BIN:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target varrow >/dev/null
fi

work=$(mktemp -d /tmp/varrow-cluster-bench.XXXXXX)
chmod 755 "$work"  # PostgreSQL runs as its own user under it
export CLUSTER_DIR=$work/cluster VARROW_BIN=${VARROW_BIN:-$build/varrow} CLUSTER_PG_FSYNC=on
trap 'bash scripts/cluster.sh stop >/dev/null 2>&1; rm -rf "$work"' EXIT
bash scripts/cluster.sh start >/dev/null 2>"$work/start.log" || { cat "$work/start.log" >&2; exit 1; }
# shellcheck disable=SC1091
source "$CLUSTER_DIR/cluster.env"
export PGHOST=127.0.0.1 PGPORT=$PG_PRIMARY_PORT PGUSER=postgres PGDATABASE=$PG_DATABASE
PGPASSWORD=$(cat "$CLUSTER_DIR/pg-password")
export PGPASSWORD

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"lvl":1,"log_t":"2024-05-06T07:08:09Z","app":"bench","meta":{"host":"db1"},"msg":"GET /api/v1/items?page=3 answered 200 in 12.5 ms"}'
LUA

rows() { psql -Atc "SELECT count(*) FROM log_records"; }
load() {  # NAME PORT
  local before after out
  before=$(rows)
  out=$(wrk -t2 -c"$connections" -d"$duration" --latency -s "$work/post.lua" "http://127.0.0.1:$2/log")
  after=$(rows)
  awk -v name="$1" -v stored=$((after - before)) -v d="${duration%s}" '
    /Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF } /^ +99%/ { p99 = $2 }
    END { printf "%-22s %8.0f requests/s, non-2xx %d, stored %.0f rows/s, p99 %s\n", name, rps, bad, stored / d, p99 }' <<<"$out"
}

echo "feed: ${CLUSTER_FEED:-nats}, $connections connections, $duration per load, $(nproc) cores"
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  load "one instance" "$INGEST_PORT_1"
  load "three via nginx" "$FRONT_PORT"
done
