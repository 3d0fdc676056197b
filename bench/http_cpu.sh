#!/usr/bin/env bash
# What one POST /log costs the service in CPU time and system calls, beside an
# nginx answering 201 to the same requests, storing on (PostgreSQL with fsync
# on), console output to a file. Several varrow binaries (a build of an
# earlier commit and this tree's) are measured in interleaved rounds, nginx
# first in each round, so that a noisy machine treats them alike.
#
# For each run:
#   - req/s under keep-alive load (wrk -t2 -c64);
#   - CPU µs per answered request: utime + stime of the process from
#     /proc/PID/stat over the wrk run, divided by the answers wrk counted;
#   - system calls per request: strace -c -f on every thread of the process
#     over a separate run of STRACE_DURATION, total calls / answered requests;
#   - p50 / p99 latency of one client sending one request at a time;
#   - rows stored against 2xx answers (a varrow run only).
# Then the medians of the rounds and the ratios to the targets. With
# PROFILE=1, perf record -g of each binary's first loaded run, and its top
# entries.
#
#   bash bench/http_cpu.sh [BINARY...]   (default: this tree's release build)
#
# Environment: ROUNDS (3), DURATION (10s), STRACE_DURATION (3s),
# LATENCY_DURATION (5s), CONNECTIONS (64), WRK_THREADS (2), BUILD_DIR, PROFILE,
# and the loopback ports PG_PORT (55654), NGINX_PORT (18191),
# INGEST_PORT (18192), API_PORT (18193), WS_PORT (18194), ADMIN_PORT (18195).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-bench}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
strace_duration=${STRACE_DURATION:-3s}
latency_duration=${LATENCY_DURATION:-5s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
pg_port=${PG_PORT:-55654} nginx_port=${NGINX_PORT:-18191} ingest_port=${INGEST_PORT:-18192}
api_port=${API_PORT:-18193} ws_port=${WS_PORT:-18194} admin_port=${ADMIN_PORT:-18195}
source scripts/lib/services.sh
source bench/lib/bench.sh

if ! command -v wrk >/dev/null || ! [ -x /usr/sbin/nginx ] || ! command -v strace >/dev/null; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk nginx-light strace >/dev/null
fi
binaries=("$@")
if ((${#binaries[@]} == 0)); then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target varrow >/dev/null
  binaries=("$build/varrow")
fi

work=$(mktemp -d /tmp/varrow-http-cpu.XXXXXX)
chmod 755 "$work"
bench_storing_setup "$work" "$pg_port" "$nginx_port"

run_wrk() {  # PORT OUT [DURATION [THREADS CONNECTIONS]]
  wrk -t"${4:-$wrk_threads}" -c"${5:-$connections}" -d"${3:-$duration}" --latency -s "$work/post.lua" \
    "http://127.0.0.1:$1/log" >"$2"
}
# wrk prints latencies as 812.00us, 1.20ms or 1.01s: in milliseconds.
to_ms() { awk '{ v = $1; if (v ~ /us$/) printf "%.3f", v / 1000; else if (v ~ /ms$/) printf "%.3f", v + 0; else printf "%.3f", v * 1000 }'; }
rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' "$1" | to_ms; }
total() { sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$1"; }
non_2xx() { awk '/Non-2xx or 3xx responses:/ { n = $NF } END { print n + 0 }' "$1"; }
answered() { echo $(($(total "$1") - $(non_2xx "$1"))); }
rows() { psql -At -d vrow -c "SELECT count(*) FROM log_records"; }
# utime + stime of every thread of a process (and of nginx's workers), in clock ticks.
cpu_ticks() {
  local sum=0 pid
  for pid in "$@"; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
  echo "$sum"
}
nginx_workers() { pgrep -P "$nginx_pid" | tr '\n' ' '; }
tick=$(getconf CLK_TCK)
us_per_request() { awk -v c="$1" -v t="$tick" -v n="$2" 'BEGIN { printf "%.1f", n ? c / t / n * 1e6 : 0 }'; }

# measure NAME PID... : the loaded run, the strace run and the one-client run
# against what listens on $port, as one line of results.
measure() {
  local name=$1; shift
  local before after calls strace_pid
  before=$(cpu_ticks "$@")
  if [ -n "${PROFILE:-}" ] && [ "$round" = 1 ] && [ "$name" != nginx ]; then
    perf record -g -F 999 -p "$1" -o "$work/$name.perf" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  run_wrk "$port" "$work/load.out"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; perf_pid=
    perf report --stdio --no-children -i "$work/$name.perf" 2>/dev/null | grep -E '^ +[0-9.]+%' | head -25 \
      >"$work/$name.top"
  fi
  after=$(cpu_ticks "$@")
  local cpu_us
  cpu_us=$(us_per_request $((after - before)) "$(answered "$work/load.out")")
  # With -f, every thread of each process, attached before the run and
  # detached after.
  local trace_pids=()
  for pid in "$@"; do trace_pids+=(-p "$pid"); done
  strace -c -f "${trace_pids[@]}" -o "$work/strace.out" 2>/dev/null &
  strace_pid=$!
  sleep 1
  run_wrk "$port" "$work/strace.load" "$strace_duration"
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  # The calls are the fourth column; the errors column before the name is
  # empty when no call failed (often so for nginx), so counting from the end
  # would read the microseconds per call instead.
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace.out")
  run_wrk "$port" "$work/single.out" "$latency_duration" 1 1
  printf '%s %s %s %s %s %s %s %s\n' "$name" "$(rps "$work/load.out")" "$cpu_us" \
    "$(awk -v c="${calls:-0}" -v n="$(answered "$work/strace.load")" 'BEGIN { printf "%.2f", n ? c / n : 0 }')" \
    "$(pct "$work/single.out" 50%)" "$(pct "$work/single.out" 99%)" "$(answered "$work/load.out")" \
    "$(($(answered "$work/strace.load") + $(answered "$work/single.out")))"
}

results=$work/results.txt
: >"$results"
echo "load average at the start: $(uptime | sed 's/.*load average: //')"
for round in $(seq "$rounds"); do
  port=$nginx_port
  /usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  bench_wait_for_port "$nginx_port"
  # shellcheck disable=SC2046
  line=$(measure nginx $(nginx_workers))
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
  echo "$line - -" >>"$results"
  read -r _ n_rps n_cpu n_calls n_p50 n_p99 _ _ <<<"$line"
  printf 'round %d  %-24s %9.0f req/s  %6.1f us CPU/req  %5.2f calls/req  1 client p50 %.3f ms p99 %.3f ms\n' \
    "$round" nginx "$n_rps" "$n_cpu" "$n_calls" "$n_p50" "$n_p99"

  for binary in "${binaries[@]}"; do
    # The tree the binary was built in names it: /work/x/build-bench/varrow is x.
    name=$(basename "$(dirname "$(dirname "$(realpath "$binary")")")")
    bench_fresh_database
    bench_service_config "$work/config.yml" "$api_port" "$ws_port" "$ingest_port" "$admin_port"
    "$binary" -c "$work/config.yml" >"$work/console.log" 2>&1 &
    service_pid=$!
    bench_wait_for_line "$work/console.log" "\] - Ready" 200
    sleep 1
    port=$ingest_port
    line=$(measure "$name" "$service_pid")
    read -r _ s_rps s_cpu s_calls s_p50 s_p99 loaded others <<<"$line"
    accepted=$((loaded + others))
    for _ in $(seq 600); do
      [ "$(rows)" -ge "$accepted" ] && break
      sleep 0.1
    done
    stored=$(rows)
    kill -9 "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; service_pid=
    echo "$line $stored $accepted" >>"$results"
    printf 'round %d  %-24s %9.0f req/s  %6.1f us CPU/req  %5.2f calls/req  1 client p50 %.3f ms p99 %.3f ms  rows %d of %d 2xx  (x%.2f CPU, x%.2f req/s of nginx)\n' \
      "$round" "$name" "$s_rps" "$s_cpu" "$s_calls" "$s_p50" "$s_p99" "$stored" "$accepted" \
      "$(awk -v a="$s_cpu" -v b="$n_cpu" 'BEGIN { print a / b }')" "$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { print a / b }')"
  done
done

echo
echo "== medians over $rounds rounds (wrk -t$wrk_threads -c$connections -d$duration keep-alive; storing with fsync on)"
echo "   load average now: $(uptime | sed 's/.*load average: //')"
awk '
  { name = $1; k = ++n[name]; rps[name, k] = $2; cpu[name, k] = $3; calls[name, k] = $4; p50[name, k] = $5
    p99[name, k] = $6; if ($9 != "-" && $10 > $9) lost[name] += $10 - $9 }
  function median(a, name, k,   i, j, t, v) {
    for (i = 1; i <= k; i++) v[i] = a[name, i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((k + 1) / 2)]
  }
  END {
    base_cpu = median(cpu, "nginx", n["nginx"]); base_rps = median(rps, "nginx", n["nginx"])
    for (name in n) {
      k = n[name]
      printf "%-24s %9.0f req/s  %6.1f us CPU/req  %5.2f calls/req  1 client p50 %.3f ms p99 %.3f ms", name,
        median(rps, name, k), median(cpu, name, k), median(calls, name, k), median(p50, name, k), median(p99, name, k)
      if (name != "nginx") {
        c = median(cpu, name, k) / base_cpu; r = median(rps, name, k) / base_rps; s = median(calls, name, k)
        printf "\n  %-22s CPU x%.2f of nginx (target <= 2.5: %s)  calls %.2f (target <= 3.5: %s)  req/s x%.2f (target >= 0.5: %s)  2xx not stored: %d", "",
          c, (c <= 2.5) ? "met" : "missed", s, (s <= 3.5) ? "met" : "missed", r, (r >= 0.5) ? "met" : "missed", lost[name]
      }
      printf "\n"
    }
  }' "$results"
if [ -n "${PROFILE:-}" ]; then
  for top in "$work"/*.top; do
    [ -e "$top" ] || continue
    echo
    echo "== perf top entries: $(basename "$top" .top)"
    cat "$top"
  done
fi
