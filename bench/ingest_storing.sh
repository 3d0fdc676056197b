#!/usr/bin/env bash
# The whole service under POST /log load, storing on (PostgreSQL with fsync
# on), console output to a file, against an nginx answering 201 to the same
# requests, in one run. Several varrow binaries (for instance a build of an
# earlier commit and this tree's) are measured in interleaved rounds, nginx
# first in each round, so that a shared, noisy machine treats them alike.
#
# For each run: requests/s, p50 and p99 latency (wrk), non-2xx answers; for a
# varrow binary also the ratio to nginx's requests/s of the same round, the
# resident memory after start-up (idle) and at its peak, and the CPU time the
# service spent per 100,000 stored requests (from the start of the load until
# the last row is stored). PERF_DIR=dir records a perf profile of each
# binary's first loaded run there (perf report --stdio -i dir/NAME.data).
#
#   bash bench/ingest_storing.sh [BINARY[+ALLOCATOR]...]   (default: this tree's release build)
#
# BINARY+jemalloc or BINARY+mimalloc runs that binary with the allocator of
# that Debian package preloaded (libjemalloc2, libmimalloc2.0), to measure an
# allocator without building for it.
#
# Environment: ROUNDS (3), DURATION (8s), CONNECTIONS (64), WRK_THREADS (2),
# BUILD_DIR, and the loopback ports PG_PORT (55414), NGINX_PORT (56014),
# INGEST_PORT (56017), API_PORT (56018), WS_PORT (56019), ADMIN_PORT (54214).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-bench}
rounds=${ROUNDS:-3}
duration=${DURATION:-8s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
pg_port=${PG_PORT:-55414} nginx_port=${NGINX_PORT:-56014} ingest_port=${INGEST_PORT:-56017}
api_port=${API_PORT:-56018} ws_port=${WS_PORT:-56019} admin_port=${ADMIN_PORT:-54214}
source scripts/lib/services.sh
source bench/lib/bench.sh

if ! command -v wrk >/dev/null || ! [ -x /usr/sbin/nginx ]; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk nginx-light >/dev/null
fi
binaries=("$@")
if ((${#binaries[@]} == 0)); then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target varrow >/dev/null
  binaries=("$build/varrow")
fi

work=$(mktemp -d /tmp/varrow-ingest.XXXXXX)
chmod 755 "$work"
bench_storing_setup "$work" "$pg_port" "$nginx_port"

run_wrk() {  # PORT OUT
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency -s "$work/post.lua" "http://127.0.0.1:$1/log" >"$2"
}
# wrk prints latencies as 812.00us, 1.20ms or 1.01s: in milliseconds.
to_ms() { awk '{ v = $1; if (v ~ /us$/) printf "%.3f", v / 1000; else if (v ~ /ms$/) printf "%.3f", v + 0; else printf "%.3f", v * 1000 }'; }
rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' "$1" | to_ms; }
total() { sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$1"; }
non_2xx() { awk '/Non-2xx or 3xx responses:/ { n = $NF } END { print n + 0 }' "$1"; }
rows() { psql -At -d vrow -c "SELECT count(*) FROM log_records"; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }

start_service() {  # BINARY[+ALLOCATOR]
  local binary=${1%+*} preload=
  case $1 in
    *+jemalloc) preload=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ;;
    *+mimalloc) preload=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2 ;;
  esac
  bench_fresh_database
  bench_service_config "$work/config.yml" "$api_port" "$ws_port" "$ingest_port" "$admin_port"
  LD_PRELOAD=$preload "$binary" -c "$work/config.yml" >"$work/console.log" 2>&1 &
  service_pid=$!
  bench_wait_for_line "$work/console.log" "\] - Ready" 200
}

stop_service() {
  kill -9 "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

tick=$(getconf CLK_TCK)
results=$work/results.txt
: >"$results"
for round in $(seq "$rounds"); do
  /usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  bench_wait_for_port "$nginx_port"
  run_wrk "$nginx_port" "$work/nginx.out"
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
  nginx_rps=$(rps "$work/nginx.out")
  printf 'round %d  %-40s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n' "$round" nginx "$nginx_rps" \
    "$(pct "$work/nginx.out" 50%)" "$(pct "$work/nginx.out" 99%)" | tee -a "$results"

  for binary in "${binaries[@]}"; do
    # The tree the binary was built in names it: /work/x/build-rel/varrow is x.
    name=$(basename "$(dirname "$(dirname "${binary%+*}")")")
    [[ $binary == *+* ]] && name+="+${binary##*+}"
    start_service "$binary"
    sleep 1
    idle_kib=$(status_kib "$service_pid" VmRSS)
    cpu_before=$(cpu_ticks "$service_pid")
    if [ -n "${PERF_DIR:-}" ] && [ "$round" = 1 ]; then
      mkdir -p "$PERF_DIR"
      perf record -g -F 999 -p "$service_pid" -o "$PERF_DIR/$name.data" >/dev/null 2>&1 &
      perf_pid=$!
    fi
    run_wrk "$ingest_port" "$work/service.out"
    if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; perf_pid=; fi
    accepted=$(($(total "$work/service.out") - $(non_2xx "$work/service.out")))
    for _ in $(seq 600); do
      [ "$(rows)" -ge "$accepted" ] && break
      sleep 0.1
    done
    stored=$(rows)
    cpu_after=$(cpu_ticks "$service_pid")
    peak_kib=$(status_kib "$service_pid" VmHWM)
    lines=$(wc -l <"$work/console.log")
    stop_service
    service_rps=$(rps "$work/service.out")
    printf 'round %d  %-40s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  ratio %.2f  non-2xx %s  stored %d  idle RSS %.1f MiB  peak RSS %.1f MiB  CPU %.2f s per 100k stored  console lines %d\n' \
      "$round" "$name" "$service_rps" "$(pct "$work/service.out" 50%)" "$(pct "$work/service.out" 99%)" \
      "$(awk -v a="$service_rps" -v b="$nginx_rps" 'BEGIN { print a / b }')" "$(non_2xx "$work/service.out")" \
      "$stored" "$(awk -v k="$idle_kib" 'BEGIN { print k / 1024 }')" "$(awk -v k="$peak_kib" 'BEGIN { print k / 1024 }')" \
      "$(awk -v c=$((cpu_after - cpu_before)) -v t="$tick" -v s="$stored" 'BEGIN { print s ? c / t / s * 100000 : 0 }')" \
      "$lines" | tee -a "$results"
  done
done

echo
echo "== medians over $rounds rounds (wrk -t$wrk_threads -c$connections -d$duration, keep-alive, storing with fsync on)"
awk '
  { name = $3; k = ++n[name]; rps[name, k] = $4
    for (i = 5; i <= NF; i++) {
      if ($i == "p50") p50[name, k] = $(i + 1); if ($i == "p99") p99[name, k] = $(i + 1)
      if ($i == "ratio") ratio[name, k] = $(i + 1); if ($i == "CPU") cpu[name, k] = $(i + 1)
      if ($i == "idle") idle[name, k] = $(i + 2); if ($i == "peak") peak[name, k] = $(i + 2)
    } }
  function median(a, name, k,   i, j, t, v) {
    for (i = 1; i <= k; i++) v[i] = a[name, i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((k + 1) / 2)]
  }
  END {
    for (name in n) {
      k = n[name]
      line = sprintf("%-40s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms", name, median(rps, name, k), median(p50, name, k), median(p99, name, k))
      if (name != "nginx") line = line sprintf("  ratio %.2f  idle RSS %.1f MiB  peak RSS %.1f MiB  CPU %.2f s/100k", median(ratio, name, k), median(idle, name, k), median(peak, name, k), median(cpu, name, k))
      print line
    }
  }' "$results" | sort
