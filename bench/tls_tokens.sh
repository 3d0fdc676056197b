#!/usr/bin/env bash
# What TLS and the token check cost POST /log, in one run of the release
# build of bench_http_ingest (the HTTP adapter with the service's threads,
# requests counted instead of stored), driven by wrk with keep-alive:
#   1. plain TCP, no tokens;
#   2. TLS 1.3 with a certificate of a CA made here, no tokens
#      (target: at least 0.7 of the plain rate);
#   3. plain TCP with tokens (8 in the table, the one presented last).
# The token check's share of a request's CPU time is measured twice: the
# check alone (bench_token_check, ns per check) against the CPU time per
# request of run 3 (from /proc, target below 3 %), and the difference in CPU
# time per request between runs 3 and 1 (noisier).
#
# Figures mean something only on a machine that runs nothing else: the
# machine's own load is printed first.
#
# Environment: DURATION (default 10s), CONNECTIONS (64), WRK_THREADS (2),
# SERVICE_PORT (18093), THREADS (the service's; default: cores), BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-http-bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
service_port=${SERVICE_PORT:-18093}
threads=${THREADS:-$(nproc)}

source scripts/lib/services.sh
source bench/lib/bench.sh

if ! command -v wrk >/dev/null; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_http_ingest bench_token_check

work=$(mktemp -d /tmp/varrow-tls-bench.XXXXXX)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A CA and a server certificate for 127.0.0.1, made for this run.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

token=$(openssl rand -hex 32)
digest=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
bench_post_lua "$work/post.lua"
cp "$work/post.lua" "$work/post-token.lua"
printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$token" >>"$work/post-token.lua"

requests_per_second() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
total_requests() { awk '/requests in/ {print $1}' "$1"; }
non_2xx() { awk '/Non-2xx/ {print $NF}' "$1"; }
# User and system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run NAME SCHEME LUA [ENV...]: one service, one wrk run; leaves NAME.out and
# NAME.cpu (CPU ticks the service spent during the load).
run() {
  local name=$1 scheme=$2 lua=$3
  shift 3
  env "$@" "$build/bench/bench_http_ingest" "$service_port" "$threads" >"$work/$name-console.log" \
    2>"$work/$name-stderr.log" &
  service_pid=$!
  bench_wait_for_port "$service_port"
  local before after
  before=$(cpu_ticks "$service_pid")
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency -s "$work/$lua" "$scheme://127.0.0.1:$service_port/log" \
    >"$work/$name.out"
  after=$(cpu_ticks "$service_pid")
  echo $((after - before)) >"$work/$name.cpu"
  kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=
  [ -z "$(non_2xx "$work/$name.out")" ] || { echo "$name: answers other than 2xx" >&2; cat "$work/$name.out" >&2; exit 1; }
}

echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
run plain http post.lua
run tls https post.lua VARROW_BENCH_TLS_CERT="$work/server.pem" VARROW_BENCH_TLS_KEY="$work/server.key"
run tokens http post-token.lua VARROW_BENCH_TOKEN_SHA256="$digest"
check_ns=$("$build/bench/bench_token_check" 8 | awk '{print $1}')

ticks=$(getconf CLK_TCK)
per_request_us() { awk -v c="$(cat "$work/$1.cpu")" -v n="$(total_requests "$work/$1.out")" -v t="$ticks" \
  'BEGIN {printf "%.2f", c / t * 1e6 / n}'; }
plain_rps=$(requests_per_second "$work/plain.out")
tls_rps=$(requests_per_second "$work/tls.out")
tokens_rps=$(requests_per_second "$work/tokens.out")
plain_us=$(per_request_us plain)
tokens_us=$(per_request_us tokens)

echo
echo "== POST /log, wrk -t$wrk_threads -c$connections -d$duration, keep-alive, service threads $threads =="
printf 'plain:            %12s req/s   %s us CPU per request\n' "$plain_rps" "$plain_us"
printf 'TLS:              %12s req/s   %s us CPU per request\n' "$tls_rps" "$(per_request_us tls)"
printf 'plain + tokens:   %12s req/s   %s us CPU per request\n' "$tokens_rps" "$tokens_us"
printf 'TLS / plain:      %12s   (target >= 0.7)\n' "$(awk -v a="$tls_rps" -v b="$plain_rps" 'BEGIN {printf "%.2f", a / b}')"
printf 'token check:      %12s ns = %s %% of a request'"'"'s CPU time   (target < 3 %%)\n' "$check_ns" \
  "$(awk -v c="$check_ns" -v r="$tokens_us" 'BEGIN {printf "%.2f", c / 10 / r}')"
printf 'tokens - plain:   %12s us CPU per request = %s %% (run to run noise included)\n' \
  "$(awk -v a="$tokens_us" -v b="$plain_us" 'BEGIN {printf "%.2f", a - b}')" \
  "$(awk -v a="$tokens_us" -v b="$plain_us" 'BEGIN {printf "%.1f", (a - b) / a * 100}')"
