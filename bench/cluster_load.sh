#!/usr/bin/env bash
# What several instances buy on this machine, and what the shared live feed
# costs: the deployment of scripts/cluster.sh (three instances behind nginx,
# a replica, three NATS nodes, PostgreSQL with fsync on, POST /log answered
# once the row is committed) under wrk (2 threads, CONNECTIONS keep-alive
# connections, DURATION, about 150-byte bodies), first straight at instance 1
# alone, then through nginx at all three; once on a cluster with
# `api.feed: local` and once on one with `api.feed: nats`. Both clusters run
# side by side (the idle one costs next to nothing) and their loads
# alternate, the first feed of each round switching, so that what else the
# shared machine does in the meantime falls on both alike.
#
# For every load it prints requests/s answered 201 (committed rows), the rows
# stored, the CPU time per request answered (from /proc) of the instances
# that take the requests (instance 1 alone, or all three behind nginx), the
# CPU of instances 2 and 3 while only instance 1 takes requests (all they do
# then is follow the feed), and the primary's transactions per stored row
# (pg_stat_database.xact_commit). It ends with
# the shared feed's figures against the local feed's, and their targets.
#
#   bash bench/cluster_load.sh                 (FEEDS=nats measures one feed alone)
#
# Environment: DURATION (default 10s), CONNECTIONS (64), ROUNDS (3),
# CLUSTER_PORT_BASE (27100; the second cluster takes the 100 ports above the
# first's, all below the range the kernel hands out for outgoing
# connections), FEEDS ("local nats"), BUILD_DIR (build-bench),
# VARROW_BIN (a binary to measure instead of building one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
feeds=${FEEDS:-${CLUSTER_FEED:-local nats}}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }
for feed in $feeds; do
  case $feed in nats | local) ;; *) echo "FEEDS holds nats and local only" >&2; exit 2 ;; esac
done

if [ -z "${VARROW_BIN:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target varrow >/dev/null
fi

work=$(mktemp -d /tmp/varrow-cluster-bench.XXXXXX)
chmod 755 "$work"  # PostgreSQL runs as its own user under it
export VARROW_BIN=${VARROW_BIN:-$build/varrow} CLUSTER_PG_FSYNC=on
port_base=${CLUSTER_PORT_BASE:-27100}
stop_all() {
  for feed in $feeds; do CLUSTER_DIR=$work/cluster-$feed bash scripts/cluster.sh stop >/dev/null 2>&1 || true; done
}
trap 'stop_all; rm -rf "$work"' EXIT

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"lvl":1,"log_t":"2024-05-06T07:08:09Z","app":"bench","meta":{"host":"db1"},"msg":"GET /api/v1/items?page=3 answered 200 in 12.5 ms"}'
LUA

ticks_per_second=$(getconf CLK_TCK)
rows() { psql -Atc "SELECT count(*) FROM log_records"; }
# Committed transactions of the database so far. A backend reports its counts
# at most once a second, so this is read a moment after a load ends.
xacts() { psql -Atc "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()"; }
# User and system CPU time of instance N so far, in clock ticks (all its threads).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$(cat "$CLUSTER_DIR/pids/varrow-$1.pid")/stat"; }
now() { date +%s.%N; }

# One line per load into $work/figures:
#   feed load requests_ok seconds cpu_ticks_serving cpu_ticks_followers xacts rows
# The serving instances are those wrk reaches: instance 1 (SERVING=1), or all
# three through nginx (SERVING=3).
load() {  # FEED NAME PORT SERVING
  local feed=$1 name=$2 port=$3 serving=$4 out rows0 rows1 x0 x1 t0 t1 c0=() c1=() n
  sleep 2
  rows0=$(rows)
  x0=$(xacts)
  for n in 1 2 3; do c0[n]=$(cpu_ticks "$n"); done
  t0=$(now)
  out=$(wrk -t2 -c"$connections" -d"$duration" --latency -s "$work/post.lua" "http://127.0.0.1:$port/log")
  t1=$(now)
  for n in 1 2 3; do c1[n]=$(cpu_ticks "$n"); done
  sleep 2
  rows1=$(rows)
  x1=$(xacts)
  awk -v feed="$feed" -v name="$name" -v rows=$((rows1 - rows0)) -v xacts=$((x1 - x0)) -v t0="$t0" -v t1="$t1" \
    -v all=$((serving == 1 ? c1[1] - c0[1] : c1[1] + c1[2] + c1[3] - c0[1] - c0[2] - c0[3])) \
    -v followers=$((c1[2] + c1[3] - c0[2] - c0[3])) \
    -v hz="$ticks_per_second" -v figures="$work/figures" '
    / requests in / { total = $1 } /Non-2xx/ { bad = $NF } /^ +99%/ { p99 = $2 }
    END {
      ok = total - bad; secs = t1 - t0
      printf "%-6s %-16s %7.0f requests/s, non-2xx %d, stored %.0f rows/s, p99 %s, serving CPU %.3f ms/request, " \
        "instances 2+3 %.3f cores, %.3f transactions/row\n",
        feed, name, ok / secs, bad, rows / secs, p99, ok ? all / hz * 1000 / ok : 0, followers / hz / secs,
        rows ? xacts / rows : 0
      gsub(/ /, "_", name)
      printf "%s %s %d %.3f %d %d %d %d\n", feed, name, ok, secs, all, followers, xacts, rows >> figures
    }' <<<"$out"
}

# Points psql, cpu_ticks and the loads at the cluster of FEED.
use_cluster() {  # FEED
  export CLUSTER_DIR=$work/cluster-$1
  # shellcheck disable=SC1091
  source "$CLUSTER_DIR/cluster.env"
  export PGHOST=127.0.0.1 PGPORT=$PG_PRIMARY_PORT PGUSER=postgres PGDATABASE=$PG_DATABASE
  PGPASSWORD=$(cat "$CLUSTER_DIR/pg-password")
  export PGPASSWORD
}

echo "$connections connections, $duration per load, $rounds rounds, $(nproc) cores; Release build, fsync on"
offset=0
for feed in $feeds; do
  CLUSTER_DIR=$work/cluster-$feed CLUSTER_PORT_BASE=$((port_base + offset)) CLUSTER_FEED=$feed \
    bash scripts/cluster.sh start >/dev/null 2>"$work/start.log" || {
    cat "$work/start.log" >&2
    exit 1
  }
  offset=$((offset + 100))
done
read -ra order <<<"$feeds"
for round in $(seq 1 "$rounds"); do
  for feed in "${order[@]}"; do
    use_cluster "$feed"
    load "$feed" "one instance" "$INGEST_PORT_1" 1
    load "$feed" "three via nginx" "$FRONT_PORT" 3
  done
  # The other feed goes first next round.
  order=("${order[@]:1}" "${order[0]}")
done

# The rounds of each load summed, then the shared feed against the local one.
awk -v hz="$ticks_per_second" '
  { key = $1 " " $2; ok[key] += $3; secs[key] += $4; cpu[key] += $5; fol[key] += $6; xa[key] += $7; rows[key] += $8 }
  function rps(k) { return secs[k] ? ok[k] / secs[k] : 0 }
  function cpr(k) { return ok[k] ? cpu[k] / hz * 1000 / ok[k] : 0 }
  function tpr(k) { return rows[k] ? xa[k] / rows[k] : 0 }
  function ratio(a, b) { return b ? a / b : 0 }
  function verdict(met) { return met ? "met" : "NOT met" }
  END {
    l = "local one_instance"; n = "nats one_instance"
    if (!(l in ok) || !(n in ok)) exit
    print ""
    print "shared feed (api.feed: nats) against the local feed, one instance straight:"
    r = ratio(rps(n), rps(l))
    printf "  requests/s             %8.0f against %8.0f: %.2fx (target at least 0.85x, %s)\n", rps(n), rps(l), r, verdict(r >= 0.85)
    r = ratio(cpr(n), cpr(l))
    printf "  instance 1 CPU per request %8.3f against %8.3f ms: %.2fx (target at most 1.25x, %s)\n", cpr(n), cpr(l), r, verdict(r <= 1.25)
    r = ratio(tpr(n), tpr(l))
    printf "  transactions per row   %8.3f against %8.3f: %.2fx (target at most 1.1x, %s)\n", tpr(n), tpr(l), r, verdict(r <= 1.1)
    f = secs[n] ? fol[n] / hz / secs[n] / 2 : 0
    printf "  an instance that only follows the feed: %.3f cores at %.0f requests/s (target at most 0.05, %s)\n", f, rps(n), verdict(f <= 0.05)
    l = "local three_via_nginx"; n = "nats three_via_nginx"
    if ((l in ok) && (n in ok)) {
      print "three instances via nginx:"
      printf "  requests/s %.0f against %.0f (%.2fx), CPU per request %.3f against %.3f ms (%.2fx), transactions per row %.3f against %.3f (%.2fx)\n",
        rps(n), rps(l), ratio(rps(n), rps(l)), cpr(n), cpr(l), ratio(cpr(n), cpr(l)), tpr(n), tpr(l), ratio(tpr(n), tpr(l))
    }
  }' "$work/figures"
