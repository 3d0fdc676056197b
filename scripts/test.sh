#!/usr/bin/env bash
# The test command: installs the dependencies, starts a private PostgreSQL and
# nats-server on loopback, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, fuzzes each reader of outside input for a bounded
# time, runs every test, and stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
source scripts/lib/services.sh

build=${BUILD_DIR:-$root/build-test}
work=$(mktemp -d /tmp/varrow-test.XXXXXX)
chmod 755 "$work"
pg_data=$work/pg
pg_port=${VARROW_TEST_PG_PORT:-55432}
nats_port=${VARROW_TEST_NATS_PORT:-54222}
pg_password=varrow-test-$RANDOM$RANDOM

cleanup() {
  nats_stop
  pg_stop "$pg_data"
  rm -rf "$work"
}
trap cleanup EXIT

# Tests need no durability; skipping fsync keeps the database tests quick.
PG_FSYNC=off pg_start "$pg_data" "$pg_port" "$pg_password"
nats_start "$nats_port" "$work/nats.log"

export VARROW_TEST_PG_HOST=127.0.0.1
export VARROW_TEST_PG_PORT=$pg_port
export VARROW_TEST_PG_SOCKET_DIR=$pg_data
export VARROW_TEST_PG_USER=postgres
export VARROW_TEST_PG_PASSWORD=$pg_password
export VARROW_TEST_NATS_PORT=$nats_port
export VARROW_TEST_SCHEMA=$root/sql/schema.sql
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVARROW_SANITIZE=ON -DVARROW_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# Each reader of outside input is fuzzed for VARROW_FUZZ_SECONDS (default 60;
# 0 skips) by its clang-built target; a run that picks tests (arguments for
# ctest) skips it unless the variable asks for it. A finding fails the run
# after the tests, with the input that caused it printed above.
fuzz_seconds=${VARROW_FUZZ_SECONDS:-$(($# ? 0 : 60))}
fuzz_failed=()
if ((fuzz_seconds > 0)); then
  export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$build-fuzz}
  for target in log_request query date_time config feed_record ndjson otlp syslog; do
    echo "=== fuzzing $target for $fuzz_seconds s"
    if ! ASAN_OPTIONS= UBSAN_OPTIONS= bash scripts/fuzz.sh "$target" "$fuzz_seconds" >"$work/fuzz-$target.log" 2>&1; then
      fuzz_failed+=("$target")
      tail -n 200 "$work/fuzz-$target.log"
    else
      grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$work/fuzz-$target.log" || true
    fi
  done
fi

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
if ((${#fuzz_failed[@]})); then
  echo "fuzzing found a failure in: ${fuzz_failed[*]} (reproducers above)" >&2
  exit 1
fi
