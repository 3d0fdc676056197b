#!/usr/bin/env bash
# POST /log throughput of the HTTP ingestion adapter against the machine's
# HTTP ceiling: wrk drives the same keep-alive load (64 connections, a
# realistic log request) first at an nginx answering 201 to every request,
# then at bench_http_ingest (release build, console output to a file). Prints
# requests/s of both, their ratio, p99 latency and the service's peak resident
# memory. Installs wrk and nginx-light if missing; stops what it starts.
#
# Environment: DURATION (default 10s), CONNECTIONS (64), WRK_THREADS (2),
# NGINX_PORT (18091), SERVICE_PORT (18092), BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-http-bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
nginx_port=${NGINX_PORT:-18091}
service_port=${SERVICE_PORT:-18092}

source scripts/lib/services.sh
source bench/lib/bench.sh

if ! command -v wrk >/dev/null || ! [ -x /usr/sbin/nginx ]; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk nginx-light >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_http_ingest

work=$(mktemp -d /tmp/varrow-http-bench.XXXXXX)
nginx_pid=
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bench_post_lua "$work/post.lua"
bench_nginx_conf "$work" "$nginx_port"

run_wrk() {
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency -s "$work/post.lua" "http://127.0.0.1:$1/log"
}
requests_per_second() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
non_2xx() { awk '/Non-2xx/ {print $NF}' "$1"; }

/usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
bench_wait_for_port "$nginx_port"
curl_status=$( (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port"; printf 'POST /log HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}' >&3; head -c 12 <&3) )
echo "nginx answers: $curl_status"
run_wrk "$nginx_port" | tee "$work/nginx.out"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=

"$build/bench/bench_http_ingest" "$service_port" >"$work/service-console.log" 2>"$work/service-stderr.log" &
service_pid=$!
bench_wait_for_port "$service_port"
run_wrk "$service_port" | tee "$work/service.out"
sleep 1.5
hwm=$(awk '/^VmHWM/ {print $2, $3}' "/proc/$service_pid/status")
received=$(tail -n 1 "$work/service-stderr.log")
console_lines=$(wc -l <"$work/service-console.log")
kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=

nginx_rps=$(requests_per_second "$work/nginx.out")
service_rps=$(requests_per_second "$work/service.out")
echo
echo "== POST /log, wrk -t$wrk_threads -c$connections -d$duration, keep-alive =="
printf 'nginx (return 201):   %12s req/s   p99 %s\n' "$nginx_rps" "$(p99 "$work/nginx.out")"
printf 'varrow HTTP adapter:  %12s req/s   p99 %s   non-2xx: %s\n' "$service_rps" "$(p99 "$work/service.out")" \
  "$(non_2xx "$work/service.out" || true)"
printf 'ratio varrow/nginx:   %12s   (target >= 0.6)\n' "$(awk -v a="$service_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')"
echo "service peak resident memory (VmHWM): $hwm"
echo "requests drained from the channel: ${received#received }; console lines written: $console_lines"
