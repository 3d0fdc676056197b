#!/usr/bin/env bash
# What TLS and the token check cost POST /log, in one run of the release
# build of bench_http_ingest (the HTTP adapter with the service's threads,
# requests counted instead of stored), driven by wrk with keep-alive:
#   1. plain TCP, no tokens;
#   2. TLS 1.3 with a certificate of a CA made here, no tokens
#      (target: at least 0.7 of the plain rate);
#   3. plain TCP with tokens (8 in the table, the one presented last).
# The token check's share of a request's CPU time (target below 3 %) is
# measured three ways: the check alone (bench_token_check, ns per check)
# against the CPU time per request of run 3 (from /proc); in place, from perf
# samples of the service during an extra run like run 3 (when perf is
# there); and the difference in CPU time per request between runs 3 and 1,
# which run-to-run noise swamps on a shared machine. Each run is made ROUNDS times, in turn.
#
# Figures mean something only on a machine that runs nothing else: the
# machine's own load is printed first.
#
# Environment: DURATION (default 10s), CONNECTIONS (64), WRK_THREADS (2),
# SERVICE_PORT (18093), THREADS (the service's; default: cores), ROUNDS (3;
# the figures compared are each kind's median), BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-http-bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
service_port=${SERVICE_PORT:-18093}
threads=${THREADS:-$(nproc)}
rounds=${ROUNDS:-3}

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
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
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
  local perf_pid=
  if [[ $name == *-sampled ]]; then
    perf record -q -F 2999 -p "$service_pid" -o "$work/$name.perf" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency -s "$work/$lua" "$scheme://127.0.0.1:$service_port/log" \
    >"$work/$name.out"
  after=$(cpu_ticks "$service_pid")
  echo $((after - before)) >"$work/$name.cpu"
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; fi
  kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=
  [ -z "$(non_2xx "$work/$name.out")" ] || { echo "$name: answers other than 2xx" >&2; cat "$work/$name.out" >&2; exit 1; }
}

echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
# Rounds in turn, so that a drift of the machine touches every kind alike.
for round in $(seq 1 "$rounds"); do
  run "plain-$round" http post.lua
  run "tls-$round" https post.lua VARROW_BENCH_TLS_CERT="$work/server.pem" VARROW_BENCH_TLS_KEY="$work/server.key"
  run "tokens-$round" http post-token.lua VARROW_BENCH_TOKEN_SHA256="$digest"
done
# Sampling slows the service down by itself on a virtual machine, so the
# run it watches is an extra one, outside the figures above.
command -v perf >/dev/null && run tokens-sampled http post-token.lua VARROW_BENCH_TOKEN_SHA256="$digest"
check_ns=$("$build/bench/bench_token_check" 8 | awk '{print $1}')

ticks=$(getconf CLK_TCK)
per_request_us() { awk -v c="$(cat "$work/$1.cpu")" -v n="$(total_requests "$work/$1.out")" -v t="$ticks" \
  'BEGIN {printf "%.2f", c / t * 1e6 / n}'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# kind_figures KIND: "req/s us-per-request" of every round, one round a line.
kind_figures() { for r in $(seq 1 "$rounds"); do echo "$(requests_per_second "$work/$1-$r.out") $(per_request_us "$1-$r")"; done; }

echo
echo "== POST /log, wrk -t$wrk_threads -c$connections -d$duration, keep-alive, service threads $threads, $rounds rounds =="
for kind in plain tls tokens; do
  kind_figures "$kind" >"$work/$kind.figures"
  printf '%-8s req/s: %s   us CPU per request: %s\n' "$kind" "$(cut -d' ' -f1 "$work/$kind.figures" | xargs)" \
    "$(cut -d' ' -f2 "$work/$kind.figures" | xargs)"
done
plain_rps=$(cut -d' ' -f1 "$work/plain.figures" | median)
tls_rps=$(cut -d' ' -f1 "$work/tls.figures" | median)
plain_us=$(cut -d' ' -f2 "$work/plain.figures" | median)
tls_us=$(cut -d' ' -f2 "$work/tls.figures" | median)
tokens_us=$(cut -d' ' -f2 "$work/tokens.figures" | median)
echo "medians: plain $plain_rps req/s $plain_us us, TLS $tls_rps req/s $tls_us us, tokens $tokens_us us"
printf 'TLS / plain:      %12s   (target >= 0.7)\n' "$(awk -v a="$tls_rps" -v b="$plain_rps" 'BEGIN {printf "%.2f", a / b}')"
printf 'token check:      %12s ns = %s %% of a request'"'"'s CPU time   (target < 3 %%)\n' "$check_ns" \
  "$(awk -v c="$check_ns" -v r="$tokens_us" 'BEGIN {printf "%.2f", c / 10 / r}')"
printf 'tokens - plain:   %12s us CPU per request = %s %% (run to run noise included)\n' \
  "$(awk -v a="$tokens_us" -v b="$plain_us" 'BEGIN {printf "%.2f", a - b}')" \
  "$(awk -v a="$tokens_us" -v b="$plain_us" 'BEGIN {printf "%.1f", (a - b) / a * 100}')"
# The check in place: the share of the sampled run's CPU time in the token
# code and in libcrypto (on a plain listener nothing but the token's digest
# calls it; most of its symbols are local, so the library is counted whole).
if [ -f "$work/tokens-sampled.perf" ]; then
  sampled=$(perf report -i "$work/tokens-sampled.perf" --no-children --sort dso,symbol --stdio 2>/dev/null |
    awk '/^ +[0-9.]+%/ && /auth::|libcrypto/ {sub("%", "", $1); s += $1} END {printf "%.2f", s}')
  printf 'sampled in place: %12s %% of the service'"'"'s CPU time in the token check   (target < 3 %%)\n' "$sampled"
fi
